// huxdrvr._huxdrvr: the driver for Python, over the client library. Every
// call goes through HuxMain as in every host of ours. The driver is loaded
// once for the process, by name through the loader (this module's RUNPATH,
// then the system's library directories), or from HUXDRVR_DRIVER.
//
// Threads: a call that may wait on the line runs without the GIL, under the
// connection's own lock; the driver's log lines of the call are kept per
// calling thread (hc::Session) and handed to the logger "huxdrvr" once the
// GIL is held again. EndHux ends the driver for every connection of the
// process, so it runs once, as the interpreter exits.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/abi/huxdrvr.h"
#include "hostapp/client/gate.h"
#include "hostapp/client/library.h"
#include "hostapp/client/port.h"
#include "hostapp/client/session.h"

namespace py = pybind11;

namespace {

// ------------------------------------------------------------ Python helpers

// A text from the driver as str: UTF-8, bad bytes replaced.
py::str Text(const std::string &text) {
    // The "replace" error handler puts U+FFFD in place of each bad byte, so a null result means a
    // failure such as running out of memory rather than bad text. The new reference is stolen into
    // the returned str, so it is released exactly once.
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}

// The Python exception is set before the C++ throw, so pybind11, or Raised() in the fast calls,
// hands this exact type and message back to Python. Being noreturn, it can end a function that
// must otherwise return a value.
[[noreturn]] void Throw(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// The import runs on every call; after the first, Python answers it from its module cache.
py::object TypesModule() {
    return py::module_::import("huxdrvr._types");
}

// The logger "huxdrvr" and logging's levels, fetched once (references kept
// for the life of the process).
struct Logging {
    PyObject *log = nullptr; // the bound method logger.log
    int debug = 10, info = 20, warning = 30, error = 40;
};

// Built on the first call, with the GIL held, which keeps two threads from building it at once.
// The object and its reference to logger.log are never freed, so Emit still works when EndAtExit
// runs as the interpreter exits.
Logging &Log() {
    static Logging *l = nullptr;
    if (l == nullptr) {
        py::module_ logging = py::module_::import("logging");
        auto *made = new Logging;
        // release() gives up the owning reference without a decrement, so the bound method stays
        // alive for the life of the process.
        made->log = py::object(logging.attr("getLogger")("huxdrvr").attr("log")).release().ptr();
        made->debug = logging.attr("DEBUG").cast<int>();
        made->info = logging.attr("INFO").cast<int>();
        made->warning = logging.attr("WARNING").cast<int>();
        made->error = logging.attr("ERROR").cast<int>();
        l = made;
    }
    return *l;
}

// The driver's levels as logging's: 32 an error, 8 information.
int PythonLevel(int32_t level) {
    // The mapping is by range: at or above HUX_LOG_ERROR gives ERROR, strictly between
    // HUX_LOG_INFO and HUX_LOG_ERROR gives WARNING, exactly HUX_LOG_INFO gives INFO, and anything
    // lower gives DEBUG.
    const Logging &l = Log();
    if (level >= HUX_LOG_ERROR) {
        return l.error;
    }
    if (level > HUX_LOG_INFO) {
        return l.warning;
    }
    return level == HUX_LOG_INFO ? l.info : l.debug;
}

// Hands a call's log lines to the logger. GIL held.
void Emit(const std::vector<hc::LogLine> &lines) {
    // Returning early on no lines means a call that logged nothing never imports logging.
    if (lines.empty()) {
        return;
    }
    py::handle log(Log().log);
    for (const hc::LogLine &line : lines) {
        // Each line becomes one logger.log(level, text) call. An exception raised by a logging
        // handler propagates as error_already_set.
        log(PythonLevel(line.level), Text(line.text));
    }
}

// Always logged at WARNING, bypassing PythonLevel, for messages of the module's own.
void Warn(const std::string &message) {
    py::handle(Log().log)(Log().warning, message);
}

// Each LogLine keeps the driver's own level number, not logging's, so callers can see the level
// exactly as the driver gave it.
py::list LogList(const std::vector<hc::LogLine> &lines) {
    py::object logLine = TypesModule().attr("LogLine");
    py::list out;
    for (const hc::LogLine &line : lines) {
        out.append(logLine(line.level, Text(line.text)));
    }
    return out;
}

// Raises Refused or Failed (DriverError for another code) for a call's
// result, with its log lines in the message and in the exception.
[[noreturn]] void RaiseResult(const std::string &what, int32_t result, const std::vector<hc::LogLine> &lines) {
    // Example: what "close ttyUSB0" with result HUX_FAILED gives the text "close ttyUSB0: "
    // followed by ResultName's name for the code and "(result N)", then each log line on its own
    // indented line. The exception is built as type(message, result, [LogLine...]) and set with
    // PyErr_SetObject, so Python sees that instance with its extra fields.
    py::object types = TypesModule();
    const char *name = result == HUX_REFUSED ? "Refused" : result == HUX_FAILED ? "Failed" : "DriverError";
    std::string message = what + ": " + hc::ResultName(result) + " (result " + std::to_string(result) + ")";
    for (const hc::LogLine &line : lines) {
        message += "\n  " + line.text;
    }
    py::object type = types.attr(name);
    py::object error = type(Text(message), result, LogList(lines));
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// An int argument in [low, high]; TypeError for what is no integer.
long long IntArgument(py::handle value, long long low, long long high, const std::string &what) {
    // PyNumber_Index accepts int and any object with __index__, and raises TypeError for float or
    // str; it returns a new reference, released just below.
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        throw py::error_already_set();
    }
    int overflow = 0;
    // The overflow variant sets `overflow` to ±1 instead of raising OverflowError. An int such as
    // 2**70 therefore gets the same ValueError(what) as any other value outside [low, high].
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // -1 is also a legal value, so only a pending exception tells a failure apart from it.
    if (v == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    if (overflow != 0 || v < low || v > high) {
        Throw(PyExc_ValueError, what);
    }
    return v;
}

// Lets go of the GIL for a scope: PyEval_SaveThread and PyEval_RestoreThread
// and nothing more, since a read pays for every instruction around it.
class NoGil {
  public:
    // The destructor restores the thread state even when an exception leaves the scope. No Python
    // API may be called while an object of this class is alive.
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(state_); }
    NoGil(const NoGil &) = delete;
    NoGil &operator=(const NoGil &) = delete;

  private:
    PyThreadState *state_;
};

// ------------------------------------------------------------ the driver

struct Driver {
    hc::DriverLibrary library;
    // Set only once loading, the scratch session and the atexit registration have all succeeded,
    // so a failed load is tried again on the next call.
    bool loaded = false;
    // Set by EndAtExit. From then on Entry raises, and Close and the destructor skip CloseCom.
    std::atomic<bool> ended{false}; // read by calls without the GIL
    // The path hc::LoadedFile reports for the loaded library, returned by driver_file().
    std::string file;
    // Parses gates and answers GetHuxInfo: calls that never touch the line,
    // made with the GIL held, which keeps them one at a time.
    hc::Session *scratch = nullptr;
};

// Never destroyed: connections may outlive the module's teardown.
Driver &TheDriver() {
    // A heap object behind a static pointer, so no destructor runs at exit while connections may
    // still use it.
    static Driver *d = new Driver;
    return *d;
}

// Declared ahead so Entry can register it with atexit.
void EndAtExit();

// HuxMain, loading the driver on first use. GIL held.
HuxMainFn Entry() {
    Driver &d = TheDriver();
    // After EndHux no connection can run, so even a new connect() is refused.
    if (d.ended) {
        Throw(PyExc_RuntimeError, "the driver has ended: the interpreter is exiting");
    }
    if (d.loaded) {
        return d.library.entry;
    }
    const char *given = std::getenv("HUXDRVR_DRIVER");
    // An empty HUXDRVR_DRIVER counts as unset, and the default path is used.
    const bool named = given != nullptr && given[0] != '\0';
    const std::string path = named ? std::string(given) : hc::ModuleDriverPath();
    std::string error;
    // On failure `loaded` stays false and nothing is registered, so the error is raised again on
    // each call until a load succeeds.
    if (!hc::LoadDriver(path, &d.library, &error)) {
        Throw(PyExc_OSError, error + (named ? " (the file HUXDRVR_DRIVER names)"
                                            : ". The driver comes with the Debian package huxdrvr "
                                              "(apt-get install huxdrvr); HUXDRVR_DRIVER=PATH "
                                              "loads another file"));
    }
    d.file = hc::LoadedFile(d.library);
    // The scratch session is made once and never freed; it is used only with the GIL held.
    d.scratch = new hc::Session(d.library.entry);
    d.loaded = true;
    // Reached only once, since every later call returns at the `loaded` test above.
    py::module_::import("atexit").attr("register")(py::cpp_function(&EndAtExit));
    return d.library.entry;
}

hc::Session &Scratch() {
    // Called for its side effects: it loads the driver or raises, so `scratch` is never null past
    // this line.
    Entry();
    return *TheDriver().scratch;
}

// The text of a gate argument: a str, or a Gate (its text).
std::string GateTextOf(py::handle gate) {
    // Anything with a `text` attribute is accepted as a Gate, and that attribute is converted with
    // str().
    if (!py::isinstance<py::str>(gate) && !py::hasattr(gate, "text")) {
        Throw(PyExc_TypeError, "a gate is a text such as 'MW00040' or a Gate from parse()");
    }
    std::string text =
        py::isinstance<py::str>(gate) ? gate.cast<std::string>() : py::str(gate.attr("text")).cast<std::string>();
    // A NUL inside a str is refused here, before the text reaches the driver.
    if (text.find('\0') != std::string::npos) {
        Throw(PyExc_ValueError, "a gate text holds no NUL character");
    }
    return text;
}

const char kGateForms[] = "gates look like MB00012, MW00040 (an even byte offset), MB00012.3, MW00040.7";

// Parses a gate with the driver's single parser (block parser when
// `blockCount` > 0); ValueError when it refuses. GIL held.
hc::Gate ParseGate(py::handle gateArgument, int32_t blockCount = 0) {
    // Only the text is set here; the parser fills in the address fields.
    hc::Gate gate{GateTextOf(gateArgument), {}};
    hc::Session &parser = Scratch();
    // A positive count selects the block parser, which checks the gate together with the count.
    const int32_t r = blockCount > 0 ? parser.ParseBlock(gate, blockCount) : parser.ParseSingle(gate);
    // The log is taken and emitted even on success, and before raising, so a refusal's lines reach
    // the logger as well as the exception message.
    const std::vector<hc::LogLine> lines = parser.TakeLog();
    Emit(lines);
    if (r != HUX_OK) {
        std::string message = blockCount > 0 ? "the driver refuses the block " + gate.text + " of " +
                                                   std::to_string(blockCount) +
                                                   " (a block is a byte or word gate, at most 64 bytes)"
                                             : "the driver refuses the gate '" + gate.text + "' (" + kGateForms + ")";
        for (const hc::LogLine &line : lines) {
            message += "\n  " + line.text;
        }
        Throw(PyExc_ValueError, message);
    }
    return gate;
}

int ByteOffset(const hc::Gate &gate) {
    // A word gate's index is doubled: an index of 20 gives byte offset 40, while a byte gate's
    // index is used as it is.
    return gate.IsWord() ? gate.addr.index * 2 : gate.addr.index;
}

py::object GateObject(const hc::Gate &gate) {
    // The area code becomes a one-character str for the Gate tuple.
    const char area[2] = {static_cast<char>(gate.addr.area), '\0'};
    // bit is filled in only for a bit gate, and is None for a whole byte or word.
    py::object bit = gate.IsBit() ? py::object(py::int_(gate.addr.bit)) : py::object(py::none());
    return TypesModule().attr("Gate")(gate.text, area, ByteOffset(gate), bit);
}

// ------------------------------------------------------------ connections

struct LineOptions {
    std::string port;
    // These defaults match the keyword defaults of connect().
    long long baud = 9600;
    double timeout = 1.0;
    long long dataBits = 8;
    std::string parity = "none";
    // A double, because 1.5 is a valid value; Settings compares it exactly against 1, 1.5 and 2.
    double stopBits = 1;
};

class Connection;

// The connections still open, for the end of the interpreter.
struct Registry {
    // `mu` guards `open`. The weak_ptrs keep the registry from holding connections alive: a
    // connection Python drops is closed by its own destructor.
    std::mutex mu;
    std::vector<std::weak_ptr<Connection>> open;
};

Registry &Open() {
    // Never destroyed, like TheDriver(), so EndAtExit can still lock it late in shutdown.
    static Registry *r = new Registry;
    return *r;
}

class Connection {
  public:
    // Each connection has its own Session over the shared HuxMain, so its log lines and context
    // are kept apart from those of other connections.
    explicit Connection(HuxMainFn entry) : session_(entry) {}
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    ~Connection() {
        // An open connection that is dropped gives its port back. Its log
        // lines are not handed over: the GIL may not be held here.
        std::lock_guard<std::mutex> lock(mu_);
        // Once EndHux has run, CloseCom is skipped, because the driver has already ended every
        // connection.
        if (!closed_ && !TheDriver().ended) {
            session_.CloseCom();
        }
        closed_ = true;
    }

    static std::shared_ptr<Connection> Connect(const LineOptions &o);

    const std::string &Port() const { return port_; }
    // closed_ is atomic, so this read needs no lock.
    bool Closed() const { return closed_; }

    py::object MarkerArea() {
        uint16_t start = 0, end = 0;
        {
            // The GIL is released before waiting for mu_, so a long line call in another thread
            // does not stall every Python thread. The lock is destroyed before the GIL is taken
            // back, since it is declared later.
            NoGil nogil;
            std::lock_guard<std::mutex> lock(mu_);
            start = session_.Context().markerStart;
            end = session_.Context().markerEnd;
        }
        // A markerEnd of 0 is the case Connect warns about: the controller did not report its
        // area.
        if (end == 0) {
            return py::none();
        }
        return py::make_tuple(start, end);
    }

    py::int_ Read(py::handle gateArgument, bool sign) {
        CheckOpen();
        const hc::Gate gate = SingleGate(gateArgument);
        // Value kind 1 is sent only for a signed byte; a bit or a word is read with kind 0.
        const int32_t valueKind = sign && !gate.IsBit() && !gate.IsWord() ? 1 : 0;
        uint16_t value = 0;
        Run([&] { return session_.SingleRead(gate, valueKind, &value); }, "read", gate);
        // A signed byte or word has its 16-bit answer read as int16, so a word read of 0xFFFF
        // gives -1. Unsigned reads and bits return the plain value.
        if (sign && !gate.IsBit()) {
            return py::int_(static_cast<int16_t>(value));
        }
        return py::int_(value);
    }

    void Write(py::handle gateArgument, py::handle valueArgument) {
        CheckOpen();
        const hc::Gate gate = SingleGate(gateArgument);
        long long v = 0;
        // Each range accepts both the signed and the unsigned form of the width, so a word takes
        // -1 and 65535 alike.
        if (gate.IsBit()) {
            v = IntArgument(valueArgument, 0, 1, gate.text + ": a bit takes 0 or 1");
        } else if (gate.IsWord()) {
            v = IntArgument(valueArgument, -32768, 65535, gate.text + ": a word takes -32768 to 65535");
        } else {
            v = IntArgument(valueArgument, -128, 255, gate.text + ": a byte takes -128 to 255");
        }
        // The conversion wraps negatives: -1 becomes 0xFFFF and -128 becomes 0xFF80, and this
        // value goes to SingleWrite unchanged.
        const uint16_t value = static_cast<uint16_t>(v);
        Run([&] { return session_.SingleWrite(gate, value); }, "write", gate);
    }

    py::bytes ReadBlock(py::handle gateArgument, py::handle countArgument) {
        CheckOpen();
        // The count is checked before parsing, so the block parser only ever sees a count from 1
        // to 64.
        const int32_t count = BlockCount(countArgument);
        const hc::Gate gate = ParseGate(gateArgument, count);
        uint8_t buffer[HUX_MAX_BLOCK_BYTES] = {};
        Run([&] { return session_.BlockRead(gate, count, buffer); }, "read_block", gate, count);
        // The returned length is in bytes: MW00040 with count 3 gives 6 bytes, and MB00012 with
        // count 3 gives 3 bytes.
        return py::bytes(reinterpret_cast<const char *>(buffer), static_cast<size_t>(count) * (gate.IsWord() ? 2 : 1));
    }

    py::list ReadWords(py::handle gateArgument, py::handle countArgument, bool sign) {
        CheckOpen();
        const int32_t count = BlockCount(countArgument);
        const hc::Gate gate = ParseGate(gateArgument, count);
        RequireWords(gate, "read_words");
        uint8_t buffer[HUX_MAX_BLOCK_BYTES] = {};
        Run([&] { return session_.BlockRead(gate, count, buffer); }, "read_words", gate, count);
        py::list out;
        for (int32_t i = 0; i < count; ++i) {
            // Low byte first: bytes 0x34 then 0x12 give 0x1234, and signed=True turns 0xFFFE into
            // -2.
            const uint16_t w = static_cast<uint16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8);
            out.append(sign ? py::int_(static_cast<int16_t>(w)) : py::int_(w));
        }
        return out;
    }

    void WriteBlock(py::handle gateArgument, py::handle data) {
        CheckOpen();
        uint8_t buffer[HUX_MAX_BLOCK_BYTES] = {};
        Py_buffer view;
        // PyBUF_SIMPLE accepts any contiguous buffer, such as bytes, bytearray or memoryview. The
        // data is copied and the view released before any check below can throw, so the view is
        // never left held.
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
        const size_t n = static_cast<size_t>(view.len);
        if (n > 0 && n <= sizeof buffer) {
            std::memcpy(buffer, view.buf, n);
        }
        PyBuffer_Release(&view);
        const std::string text = GateTextOf(gateArgument);
        // Whether the gate is a word gate is decided from the text before parsing, because the
        // block parser needs the element count, which depends on it.
        const bool words = hc::Gate::TypeOf(text) == HUX_GATE_ANALOG && text.size() > 1 && text[1] == 'W';
        // Example: 6 bytes to MW00040 give a count of 3 words, and 6 bytes to MB00012 give a count
        // of 6; 5 bytes to MW00040, or 0 bytes, or 65, raise ValueError.
        if (n == 0 || n > sizeof buffer || (words && n % 2 != 0)) {
            Throw(PyExc_ValueError, text + ": a block write takes 1 to 64 bytes" +
                                        (words ? std::string(", an even number for words") : std::string()) +
                                        ", not " + std::to_string(n));
        }
        const int32_t count = static_cast<int32_t>(words ? n / 2 : n);
        const hc::Gate gate = ParseGate(gateArgument, count);
        Run([&] { return session_.BlockWrite(gate, count, buffer); }, "write_block", gate, count);
    }

    void WriteWords(py::handle gateArgument, py::iterable values) {
        CheckOpen();
        uint8_t buffer[HUX_MAX_BLOCK_BYTES] = {};
        int32_t count = 0;
        const std::string text = GateTextOf(gateArgument);
        for (py::handle value : values) {
            // The limit is checked before storing, so the 33rd value raises, and the buffer is
            // never written past its 64 bytes.
            if (count == HUX_MAX_BLOCK_BYTES / 2) {
                Throw(PyExc_ValueError, text + ": a block holds at most 32 words");
            }
            const uint16_t w =
                static_cast<uint16_t>(IntArgument(value, -32768, 65535, text + ": a word takes -32768 to 65535"));
            // Each word is stored low byte first, the same layout ReadWords decodes.
            buffer[2 * count] = static_cast<uint8_t>(w);
            buffer[2 * count + 1] = static_cast<uint8_t>(w >> 8);
            ++count;
        }
        if (count == 0) {
            Throw(PyExc_ValueError, text + ": write_words takes 1 to 32 words");
        }
        // Parsing waits until the values are counted, since the block parser needs the count.
        // RequireWords comes after it, so a byte gate is parsed first and then refused.
        const hc::Gate gate = ParseGate(gateArgument, count);
        RequireWords(gate, "write_words");
        Run([&] { return session_.BlockWrite(gate, count, buffer); }, "write_words", gate, count);
    }

    void Close() {
        std::vector<hc::LogLine> lines;
        int32_t r = HUX_OK;
        {
            NoGil nogil;
            std::lock_guard<std::mutex> lock(mu_);
            // Returning here also restores the GIL, through the NoGil destructor.
            if (closed_) {
                return;
            }
            // After EndHux the port has already been let go, so close counts as success.
            r = TheDriver().ended ? HUX_OK : session_.CloseCom();
            lines = session_.TakeLog();
            // closed_ is set even when CloseCom fails, so a second close() does nothing and raises
            // nothing.
            closed_ = true;
        }
        Emit(lines);
        if (r != HUX_OK) {
            RaiseResult("close " + port_, r, lines);
        }
    }

    // As the interpreter exits: CloseCom unless closed. GIL held.
    void CloseAtExit() {
        // Swallowing the error lets EndAtExit close every other connection and still reach EndHux.
        try {
            Close();
        } catch (py::error_already_set &) {
            PyErr_Clear(); // the driver's lines went to the logger
        }
    }

    py::str Repr() {
        std::string s = "<huxdrvr.Connection port='" + port_ + "' ";
        // A closed connection never calls MarkerArea, so repr() does not wait on the lock of a
        // connection that is gone.
        if (closed_) {
            return Text(s + "closed>");
        }
        py::object area = MarkerArea();
        char b[64];
        if (area.is_none()) {
            std::snprintf(b, sizeof b, "marker area unknown>");
        } else {
            // Example: an area of 0 to 1023 prints as "marker area 0000..03FF>".
            std::snprintf(b, sizeof b, "marker area %04X..%04X>", area.cast<py::tuple>()[0].cast<unsigned>(),
                          area.cast<py::tuple>()[1].cast<unsigned>());
        }
        return Text(s + b);
    }

  private:
    void CheckOpen() const {
        if (closed_) {
            Throw(PyExc_ValueError, "the connection to " + port_ + " is closed");
        }
    }

    static int32_t BlockCount(py::handle count) {
        // The range 1..64 holds for bytes and words alike; the block parser is left to check the
        // byte size of a word block.
        return static_cast<int32_t>(
            IntArgument(count, 1, HUX_MAX_BLOCK_BYTES, "a block count is 1 to 64 (bytes for MB, words for MW)"));
    }

    static void RequireWords(const hc::Gate &gate, const char *method) {
        if (!gate.IsWord()) {
            Throw(PyExc_ValueError, std::string(method) + " takes a word gate (MW...), not " + gate.text +
                                        "; read_block and write_block take bytes");
        }
    }

    // Runs `call` on the line without the GIL, under the connection's lock;
    // then, with the GIL, hands its log lines over and raises for a result
    // other than 0.
    template <typename Call> int32_t Run(Call &&call, const char *op, const hc::Gate &gate, int32_t count = 0) {
        std::vector<hc::LogLine> lines;
        int32_t r = HUX_OK;
        bool closed = false;
        {
            NoGil nogil;
            std::lock_guard<std::mutex> lock(mu_);
            // The closed state is checked again under the lock, because another thread may close
            // the connection between CheckOpen and this point.
            if (closed_) {
                closed = true;
            } else {
                r = call();
                lines = session_.TakeLog();
            }
        }
        if (closed) {
            // Raises the usual "is closed" ValueError, now that the GIL is held again.
            CheckOpen();
        }
        Emit(lines);
        if (r != HUX_OK) {
            // Example of the text: "read_words MW00040 x3"; a single read shows only "read
            // MW00040".
            RaiseResult(std::string(op) + " " + gate.text + (count > 0 ? " x" + std::to_string(count) : ""), r,
                        lines);
        }
        return r;
    }

    // A single gate, parsed once while the same text comes again (the
    // driver's parser gives the same answer for the same text, and logs
    // only a refusal). GIL held, which keeps the cache one thread's at a time.
    hc::Gate SingleGate(py::handle gateArgument) {
        // Only a str argument can hit the cache; a Gate object is always parsed again.
        if (PyUnicode_Check(gateArgument.ptr()) && lastValid_) {
            Py_ssize_t n = 0;
            // This can fail, for example on a lone surrogate, and return null with an error set.
            // PyErr_Clear drops that error, and ParseGate then reports on the text.
            const char *text = PyUnicode_AsUTF8AndSize(gateArgument.ptr(), &n);
            if (text != nullptr && static_cast<size_t>(n) == last_.text.size() &&
                std::memcmp(text, last_.text.data(), last_.text.size()) == 0) {
                return last_;
            }
            PyErr_Clear();
        }
        hc::Gate gate = ParseGate(gateArgument);
        // ParseGate throws on a refusal, so the cache only ever holds a gate the driver accepted.
        last_ = gate;
        lastValid_ = true;
        return gate;
    }

    // After Connect returns, every use of session_ happens under this lock, so calls from several
    // threads take turns.
    std::mutex mu_;
    hc::Session session_;
    std::atomic<bool> closed_{false};
    std::string port_;
    // The last gate SingleGate parsed, valid only when lastValid_ is true.
    hc::Gate last_;
    bool lastValid_ = false;
};

// EndHux, once, for the whole process: every connection still open is
// closed first. Registered with atexit when the driver is loaded.
void EndAtExit() {
    Driver &d = TheDriver();
    // Runs at most once, and does nothing if the driver was never loaded.
    if (!d.loaded || d.ended) {
        return;
    }
    // Strong references are taken under the registry lock, so no connection is destroyed partway
    // through, and they are closed after the lock is released.
    std::vector<std::shared_ptr<Connection>> live;
    {
        Registry &reg = Open();
        std::lock_guard<std::mutex> lock(reg.mu);
        for (const std::weak_ptr<Connection> &w : reg.open) {
            if (auto c = w.lock()) {
                live.push_back(std::move(c));
            }
        }
        reg.open.clear();
    }
    for (const auto &c : live) {
        c->CloseAtExit();
    }
    // A fresh Session collects EndHux's log lines apart from the scratch session and the
    // connections.
    hc::Session end(d.library.entry);
    {
        NoGil nogil;
        end.EndHux();
    }
    // Set only after EndHux returns; from here on Entry raises and CloseCom is skipped everywhere.
    d.ended = true;
    Emit(end.TakeLog());
}

// The port name the driver takes: at most 11 characters; a longer /dev/
// path goes without its /dev/ (the driver looks for names under /dev/).
std::string DriverPortName(const std::string &port) {
    std::string name = port;
    // HUX_NAME_SIZE - 1 is the 11-character limit. "/dev/ttyUSB0" has 12 characters and becomes
    // "ttyUSB0", "/dev/pts/123" becomes "pts/123", and "/dev/ttyS0" has 10 characters and stays
    // whole.
    if (name.size() > HUX_NAME_SIZE - 1 && name.rfind("/dev/", 0) == 0) {
        name = name.substr(5);
    }
    if (name.empty() || name.size() > HUX_NAME_SIZE - 1 || name.find('\0') != std::string::npos) {
        Throw(PyExc_ValueError, "the driver takes port names of 1 to 11 characters (ttyUSB0, COM1, "
                                "/dev/pts/4, pts/123, a short symbolic link under /dev), not '" +
                                    port + "'");
    }
    return name;
}

LineSettings Settings(const LineOptions &o) {
    LineSettings s{};
    if (o.baud < 1 || o.baud > 65535) {
        Throw(PyExc_ValueError, "the driver takes rates of 1 to 65535 bit/s, not " + std::to_string(o.baud));
    }
    if (o.dataBits < 5 || o.dataBits > 8) {
        Throw(PyExc_ValueError, "data_bits is 5 to 8");
    }
    // The index of a name is the code sent to the driver: none 0, odd 1, even 2, mark 3, space 4.
    static const char *const kParities[] = {"none", "odd", "even", "mark", "space"};
    int parity = -1;
    for (int i = 0; i < 5; ++i) {
        if (o.parity == kParities[i]) {
            parity = i;
        }
    }
    if (parity < 0) {
        Throw(PyExc_ValueError, "parity is 'none', 'odd', 'even', 'mark' or 'space', not '" + o.parity + "'");
    }
    int stop = -1;
    // The stop-bit codes are 0 for 1, 1 for 1.5 and 2 for 2; any other value, such as 2.5, raises.
    if (o.stopBits == 1) {
        stop = 0;
    } else if (o.stopBits == 1.5) {
        stop = 1;
    } else if (o.stopBits == 2) {
        stop = 2;
    } else {
        Throw(PyExc_ValueError, "stop_bits is 1, 1.5 or 2");
    }
    // The range check above guarantees that baud fits in uint16_t.
    s.baud = static_cast<uint16_t>(o.baud);
    s.dataBits = static_cast<uint16_t>(o.dataBits);
    s.stopBits = static_cast<uint16_t>(stop);
    s.parity = static_cast<uint16_t>(parity);
    return s;
}

std::shared_ptr<Connection> Connection::Connect(const LineOptions &o) {
    const std::string name = DriverPortName(o.port);
    const LineSettings settings = Settings(o);
    // The driver's read timeout, in 10 ms units.
    if (!(o.timeout > 0 && o.timeout <= 86400)) {
        Throw(PyExc_ValueError, "timeout is in seconds, above 0 and at most a day");
    }
    // The value is rounded to the nearest 10 ms unit with a floor of 1: 1.0 s gives 100, 0.015 s
    // gives 2, and 0.004 s gives 1; a full day gives 8640000, which fits in int32_t.
    const double units = o.timeout * 100 + 0.5;
    const int32_t timeout = units < 1 ? 1 : static_cast<int32_t>(units);

    // Entry() loads the driver here if needed, and may raise OSError before any port is touched.
    auto c = std::make_shared<Connection>(Entry());
    c->port_ = name;
    int32_t r = HUX_OK;
    std::vector<hc::LogLine> lines;
    std::string problem;
    {
        // No lock is taken, because the connection is not shared with any other thread yet.
        // PortProblem is also asked without the GIL.
        NoGil nogil;
        r = c->session_.ColdStart(name, timeout, settings);
        lines = c->session_.TakeLog();
        if (r != HUX_OK) {
            problem = hc::PortProblem(name);
        }
    }
    Emit(lines);
    if (r != HUX_OK) {
        // Marked closed so its destructor does not call CloseCom on a port that never opened.
        c->closed_ = true;
        RaiseResult("cannot open the port '" + name + "' (" + hc::DevicePath(name) + ")" +
                        (problem.empty() ? std::string() : ": " + problem),
                    r, lines);
    }
    if (c->session_.Context().markerEnd == 0) {
        Warn("the controller on " + name + " did not tell its marker area; every transfer will ask again");
    }
    Registry &reg = Open();
    std::lock_guard<std::mutex> lock(reg.mu);
    // Expired entries are pruned on each connect, so dropped connections do not pile up in the
    // vector.
    std::erase_if(reg.open, [](const std::weak_ptr<Connection> &w) { return w.expired(); });
    reg.open.push_back(c);
    return c;
}

// ------------------------------------------------------------ module functions

py::dict Info() {
    // The scratch session is used with the GIL held, as everywhere else.
    hc::Session &s = Scratch();
    DriverInfo info{};
    const int32_t r = s.GetInfo(&info);
    const std::vector<hc::LogLine> lines = s.TakeLog();
    Emit(lines);
    if (r != HUX_OK) {
        RaiseResult("info", r, lines);
    }
    // The banner is code page 437; of its control characters only the line
    // feeds are kept, and none at either end.
    std::string banner;
    for (const char *p = info.banner != nullptr ? info.banner : ""; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Bytes from 0x20 up, including cp437's upper half, are kept, plus newlines once some text
        // exists. Example: "\r\n Hi\r\n\n" becomes " Hi\n\n" here, and " Hi" after the trailing
        // newlines are cut.
        if (c >= 0x20 || (c == '\n' && !banner.empty())) {
            banner += *p;
        }
    }
    while (!banner.empty() && banner.back() == '\n') {
        banner.pop_back();
    }
    PyObject *decoded = PyUnicode_Decode(banner.data(), static_cast<Py_ssize_t>(banner.size()), "cp437", "replace");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    static const char *const kParities[] = {"none", "odd", "even", "mark", "space"};
    const LineSettings &d = info.defaults;
    py::dict defaults;
    defaults["baud"] = d.baud;
    // Only the low byte of each field is used, so a stray high byte does not change the result.
    defaults["data_bits"] = d.dataBits & 0xFF;
    defaults["parity"] = (d.parity & 0xFF) < 5 ? kParities[d.parity & 0xFF] : "unknown";
    // The stop-bit code maps back as Settings encodes it: 0 gives 1, 1 gives 1.5, and anything
    // else gives 2.
    defaults["stop_bits"] = (d.stopBits & 0xFF) == 0 ? py::object(py::int_(1))
                            : (d.stopBits & 0xFF) == 1 ? py::object(py::float_(1.5))
                                                      : py::object(py::int_(2));
    py::dict out;
    // A null device name becomes an empty str.
    out["device"] = Text(info.deviceName != nullptr ? info.deviceName : "");
    out["banner"] = py::reinterpret_steal<py::str>(decoded);
    out["defaults"] = defaults;
    return out;
}

// ------------------------------------------------------------ fast calls

// read and write are called in loops: they skip pybind11's dispatcher,
// which costs more than the driver's own work for a read, and take their
// arguments as a plain vectorcall method does. The method descriptor has
// checked that self is a Connection.

// The arguments of a fast call by name: positional first, then keywords;
// TypeError for an unknown keyword or an argument missing or given twice.
// `slots` gets borrowed references (nullptr: not given).
void FastArguments(const char *method, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   const std::vector<const char *> &names, size_t positional, size_t required, PyObject **slots) {
    // For read, positional is 1, so `signed` can only be given by keyword.
    if (nargs < 0 || static_cast<size_t>(nargs) > positional) {
        Throw(PyExc_TypeError, std::string(method) + "() takes " + std::to_string(positional) +
                                   " positional argument" + (positional == 1 ? "" : "s"));
    }
    for (size_t i = 0; i < names.size(); ++i) {
        // Every slot starts as either a positional argument or nullptr, so the duplicate check
        // below can see a name that was already given.
        slots[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
        while (i < names.size() && PyUnicode_CompareWithASCIIString(name, names[i]) != 0) {
            ++i;
        }
        if (i == names.size()) {
            Throw(PyExc_TypeError, std::string(method) + "() got an unexpected keyword argument '" +
                                       py::str(name).cast<std::string>() + "'");
        }
        if (slots[i] != nullptr) {
            Throw(PyExc_TypeError, std::string(method) + "() got multiple values for argument '" + names[i] + "'");
        }
        // Under the vectorcall convention, keyword values follow the positional ones in `args`, in
        // the order of kwnames.
        slots[i] = args[nargs + k];
    }
    // The first `required` names are the mandatory ones.
    for (size_t i = 0; i < required; ++i) {
        if (slots[i] == nullptr) {
            Throw(PyExc_TypeError, std::string(method) + "() missing required argument '" + names[i] + "'");
        }
    }
}

Connection &SelfOf(PyObject *self) {
    // This reads pybind11's instance internals directly, since the fast calls bypass its caster.
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    const py::detail::value_and_holder vh = inst->get_value_and_holder();
    // This catches a Connection object whose holder was never built, for example one created
    // without connect().
    if (vh.value_ptr() == nullptr || !vh.holder_constructed()) {
        Throw(PyExc_TypeError, "a Connection comes from huxdrvr.connect()");
    }
    return *vh.value_ptr<Connection>();
}

// A C++ exception on its way back to Python.
PyObject *Raised() {
    try {
        // Rethrowing the current exception inside this function sorts it by type: a Python error
        // is restored as it was, and pybind11's builtin exceptions set their own type.
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *FastRead(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    try {
        PyObject *a[2];
        FastArguments("read", args, nargs, kwnames, {"gate", "signed"}, 1, 1, a);
        int sign = 0;
        // PyObject_IsTrue returns -1 with an exception set, which is passed on by returning null.
        if (a[1] != nullptr && (sign = PyObject_IsTrue(a[1])) < 0) {
            return nullptr;
        }
        // release() hands the new reference over to the caller.
        return SelfOf(self).Read(a[0], sign != 0).release().ptr();
    } catch (...) {
        return Raised();
    }
}

PyObject *FastWrite(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    try {
        PyObject *a[2];
        FastArguments("write", args, nargs, kwnames, {"gate", "value"}, 2, 2, a);
        SelfOf(self).Write(a[0], a[1]);
        Py_RETURN_NONE;
    } catch (...) {
        return Raised();
    }
}

template <typename Fast> PyCFunction AsCFunction(Fast *f) {
    // Going through void(*)() is the usual way to store a fastcall function in PyMethodDef's
    // PyCFunction slot; Python calls it with the signature its flags name.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// These entries must have static storage, because each method descriptor keeps a pointer to its
// entry. The "($self, ...)\n--\n\n" prefix becomes the method's text signature.
PyMethodDef kFastMethods[] = {
    {"read", AsCFunction(&FastRead), METH_FASTCALL | METH_KEYWORDS,
     "read($self, gate, *, signed=False)\n--\n\n"
     "Reads one gate: a bit gives 0 or 1, a byte 0..255, a word 0..65535; signed=True gives a byte "
     "-128..127 and a word -32768..32767."},
    {"write", AsCFunction(&FastWrite), METH_FASTCALL | METH_KEYWORDS,
     "write($self, gate, value)\n--\n\n"
     "Writes one gate: a bit 0 or 1 (its byte is read and written back), a byte -128..255, a word "
     "-32768..65535."},
};

void AddFastMethods(py::handle type) {
    for (PyMethodDef &def : kFastMethods) {
        // The new descriptor checks that self is a Connection before calling, and overrides any
        // pybind11 method of the same name.
        PyObject *method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(type.ptr()), &def);
        if (method == nullptr) {
            throw py::error_already_set();
        }
        type.attr(def.ml_name) = py::reinterpret_steal<py::object>(method);
    }
}

} // namespace

PYBIND11_MODULE(_huxdrvr, m) {
    m.doc() = "The HUXDRVR driver through HuxMain: the native part of the package huxdrvr.";

    m.def("info", &Info,
          "The driver's description: {'device': name, 'banner': text, 'defaults': line settings}.\n\n"
          "Loads the driver on first use (OSError when it cannot be found).");
    m.def(
        "parse", [](py::handle gate) { return GateObject(ParseGate(gate)); }, py::arg("gate"),
        "Parses a gate text with the driver's parser: Gate(text, area, offset, bit).\n\n"
        "offset is the byte offset in the marker area (MW00040: 40), bit None for a whole byte or word.\n"
        "ValueError when the driver refuses the text (MW00041: a word's offset is even).");
    m.def(
        "driver_file",
        [] {
            Entry();
            return TheDriver().file;
        },
        "The file of the driver this process runs (the system's loader found it, or HUXDRVR_DRIVER named it).");

    // The shared_ptr holder lets the registry's weak_ptrs track each Connection, and lets
    // __enter__ return the same object.
    auto connection = py::class_<Connection, std::shared_ptr<Connection>>(
        m, "Connection",
        "One controller on one serial line, opened by connect(). Closing it (or leaving its with block) "
        "closes its port and nothing else. Calls that wait on the line let other Python threads run; "
        "one connection may be shared by threads (its calls then take turns).")
        .def_property_readonly("port", &Connection::Port, "The port name the driver opened.")
        .def_property_readonly("closed", &Connection::Closed, "True once closed.")
        .def_property_readonly("marker_area", &Connection::MarkerArea,
                               "(first, last) controller address of the marker area, as the controller told "
                               "it; None when it did not (every transfer then asks again).")
        .def("read_block", &Connection::ReadBlock, py::arg("gate"), py::arg("count"),
             "Reads count elements from a byte or word gate as bytes: count bytes for MB, count words (2 "
             "bytes each, low byte first) for MW; at most 64 bytes.")
        .def("read_words", &Connection::ReadWords, py::arg("gate"), py::arg("count"), py::kw_only(),
             py::arg("signed") = false, "Reads count words (1..32) from a word gate as a list of int.")
        .def("write_block", &Connection::WriteBlock, py::arg("gate"), py::arg("data"),
             "Writes bytes from a byte or word gate on (for MW an even number, low byte first); 1..64 bytes.")
        .def("write_words", &Connection::WriteWords, py::arg("gate"), py::arg("values"),
             "Writes 1..32 words from a word gate on.")
        .def("close", &Connection::Close, "Closes the port (CloseCom). Closing again does nothing.")
        .def("__enter__", [](std::shared_ptr<Connection> c) { return c; })
        .def("__exit__", [](Connection &c, py::args) { c.Close(); })
        .def("__repr__", &Connection::Repr);
    // Added after the pybind11 methods, so read and write are the fast versions.
    AddFastMethods(connection);

    m.def(
        "connect",
        [](const std::string &port, long long baud, double timeout, long long dataBits, const std::string &parity,
           double stopBits) {
            // Every check of the options happens inside Connect, before the driver is loaded.
            return Connection::Connect(LineOptions{port, baud, timeout, dataBits, parity, stopBits});
        },
        py::arg("port"), py::kw_only(), py::arg("baud") = 9600, py::arg("timeout") = 1.0,
        py::arg("data_bits") = 8, py::arg("parity") = "none", py::arg("stop_bits") = 1.0,
        "Opens a controller on a serial port: a cold start, which also asks the controller for its marker "
        "area.\n\n"
        "port: 'ttyUSB0' (/dev/ttyUSB0), 'COM1' (/dev/ttyS0), a path such as '/dev/pts/4'; at most 11 "
        "characters (a longer /dev/ path is taken without /dev/).\n"
        "timeout: seconds the driver waits for each answer (it tries six times).\n"
        "Raises Refused when the port cannot be opened, with what is wrong with it.");
}
