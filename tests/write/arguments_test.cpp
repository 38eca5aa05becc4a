// arguments_test.cpp: every argument and stream the output side refuses,
// each refused before any wait or kernel query: a closed stream, one not
// open for writing (or, for readable and priority, for reading), a limit
// that is negative, NaN, too large or no number, an unknown event word, an
// empty set of events, a value that is no word, and a wrong count.
#include "output_side.hpp" // require_extensions

#include <calls.hpp>         // Held, raised_by, raised
#include <kernel.hpp>        // make_pipe, Io
#include <syscall_count.hpp> // zt::syscalls::Counter
#include <zelt.h>            // zl_cIO
#include <zelt/embed.hpp>    // call, str, flt, array, intern

#include <gtest/gtest.h>

#include <limits> // NaN, infinity
#include <vector> // argument lists

namespace write_suite {
namespace {

using wait_suite::Held;
using wait_suite::raised;
using wait_suite::raised_by;
using zelt::integer;

// Two limits that are no finite number: the tables expect NaN refused as an ArgumentError and
// Infinity as a RangeError, like 1e300.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One call and what it must raise. raised matches error against the class name and text against
// part of the message, so an empty text accepts any message of that class.
struct Refusal {
    const char *call; // as a program writes it, for the report
    const char *method;
    // Passed as the call's argument list, with its size as the count; an empty vector makes a call
    // with no arguments at all.
    std::vector<zl_value> arguments;
    const char *error;
    const char *text; // part of the message
};

// Each refusal on IO, with no system call made for it.
void expect_refusals(zl_value io, const std::vector<Refusal> &refusals) {
    for (const Refusal &r : refusals) {
        // A fresh counter for each refusal, so its counts cover this one call only.
        zt::syscalls::Counter syscalls;
        auto error = raised_by([&] {
            return zelt::call(io, zelt::intern(r.method), static_cast<int>(r.arguments.size()),
                              r.arguments.data());
        });
        // The report names the call as a program would write it, since one test runs the whole
        // table.
        EXPECT_TRUE(raised(error, r.error, r.text)) << r.call;
        // No ioctl and no ppoll: the refusal came before any kernel query or wait the method would
        // make.
        EXPECT_EQ(syscalls.ioctls(), 0u) << r.call;
        EXPECT_EQ(syscalls.ppolls(), 0u) << r.call;
    }
}

class OutputArguments : public ::testing::Test {
protected:
    // Once for the suite, before any test: the extension's methods must be on IO before they are
    // called.
    static void SetUpTestSuite() { require_extensions(); }
};

TEST_F(OutputArguments, LimitsEventsAndCountsAreRefused) {
    zt::Ends pipe = zt::make_pipe();
    zt::Io out(std::move(pipe.peer));
    // Held keeps each made value alive to the end of the test, past every call in the table that
    // uses it.
    Held x(zelt::str("x")), minus_half(zelt::flt(-0.5)), nan(zelt::flt(kNaN));
    Held huge(zelt::flt(1e300)), inf(zelt::flt(kInfinity));
    // A misspelling and a change of case: both refused as unknown events, so an event word must
    // match exactly.
    Held writable(zelt::str("writable")), unknown(zelt::str("writeable")),
        upper(zelt::str("WRITABLE"));
    // An empty array is refused as "no events"; an Integer among the words is a TypeError naming
    // it, "not 1".
    Held none(zelt::array({})), mixed(zelt::array({writable, integer(1)}));
    // The first word is known and the second is not: each element is looked at, not only the
    // first.
    Held with_unknown(zelt::array({writable, unknown}));
    const std::vector<Refusal> refusals = {
        {"nwrite(1)", "nwrite", {integer(1)}, "ArgumentError", ""},
        {"writable?(1)", "writable?", {integer(1)}, "ArgumentError", ""},
        {"wait_writable(1, 2)",
         "wait_writable",
         {integer(1), integer(2)},
         "ArgumentError",
         "given 2"},
        {"wait_writable(-1)", "wait_writable", {integer(-1)}, "ArgumentError", ""},
        {"wait_writable(-0.5)", "wait_writable", {minus_half}, "ArgumentError", ""},
        {"wait_writable(NaN)", "wait_writable", {nan}, "ArgumentError", ""},
        {"wait_writable(\"x\")", "wait_writable", {x}, "TypeError", ""},
        {"wait_writable(false)", "wait_writable", {ZL_FALSE}, "TypeError", ""},
        {"wait_writable(1e300)", "wait_writable", {huge}, "RangeError", ""},
        {"wait_writable(Infinity)", "wait_writable", {inf}, "RangeError", ""},
        {"wait_for", "wait_for", {}, "ArgumentError", "given 0"},
        {"wait_for(w, 1, 2)",
         "wait_for",
         {writable, integer(1), integer(2)},
         "ArgumentError",
         "given 3"},
        {"wait_for(\"writeable\")",
         "wait_for",
         {unknown},
         "ArgumentError",
         "unknown event \"writeable\""},
        {"wait_for(\"WRITABLE\")", "wait_for", {upper}, "ArgumentError", "unknown event"},
        {"wait_for([])", "wait_for", {none}, "ArgumentError", "no events"},
        {"wait_for([w, 1])", "wait_for", {mixed}, "TypeError", "not 1"},
        {"wait_for([w, \"writeable\"])",
         "wait_for",
         {with_unknown},
         "ArgumentError",
         "unknown event"},
        {"wait_for(1)", "wait_for", {integer(1)}, "TypeError", ""},
        {"wait_for(nil)", "wait_for", {ZL_NIL}, "TypeError", ""},
        {"wait_for(w, -1)", "wait_for", {writable, integer(-1)}, "ArgumentError", ""},
        {"wait_for(w, NaN)", "wait_for", {writable, nan}, "ArgumentError", ""},
        {"wait_for(w, 1e300)", "wait_for", {writable, huge}, "RangeError", ""},
        {"wait_for(w, \"x\")", "wait_for", {writable, x}, "TypeError", ""},
    };
    expect_refusals(out, refusals);
    // After every refusal, the write end still answers writable?, so no refusal closed or spoiled
    // it.
    EXPECT_EQ(zelt::call(out, "writable?"), ZL_TRUE) << "the stream stays usable";
}

// The mode each method needs: writing for all but wait_for, which needs
// what its events ask (reading for readable and priority, writing for
// writable, only an open stream for hangup and error).
TEST_F(OutputArguments, AStreamNotOpenForWhatIsAskedIsRefused) {
    zt::Ends pipe = zt::make_pipe();
    // in is the read end and out the write end, each open in one direction only.
    zt::Io in(std::move(pipe.near)), out(std::move(pipe.peer));
    Held readable(zelt::str("readable")), writable(zelt::str("writable"));
    Held priority(zelt::str("priority")), hangup(zelt::str("hangup")), error(zelt::str("error"));
    // On the read end every write-side method is refused, even with a limit of 0 or -1: the mode
    // is checked before the limit, or -1 would be an ArgumentError.
    expect_refusals(in,
                    {
                        {"nwrite", "nwrite", {}, "IOError", "not opened for writing"},
                        {"writable?", "writable?", {}, "IOError", "not opened for writing"},
                        {"wait_writable", "wait_writable", {}, "IOError", "not opened for writing"},
                        {"wait_writable(0)",
                         "wait_writable",
                         {integer(0)},
                         "IOError",
                         "not opened for writing"},
                        {"wait_writable(-1)",
                         "wait_writable",
                         {integer(-1)},
                         "IOError",
                         "not opened for writing"},
                        {"wait_for(w, 0)",
                         "wait_for",
                         {writable, integer(0)},
                         "IOError",
                         "not opened for writing"},
                    });
    // On the write end, readable and priority ask for reading and are refused.
    expect_refusals(out, {
                             {"wait_for(r, 0)",
                              "wait_for",
                              {readable, integer(0)},
                              "IOError",
                              "not opened for reading"},
                             {"wait_for(p, 0)",
                              "wait_for",
                              {priority, integer(0)},
                              "IOError",
                              "not opened for reading"},
                         });
    // hangup and error need only an open stream: each end takes them, and with a limit of 0 the
    // answer is nil, since neither has happened.
    Held zero(integer(0));
    EXPECT_EQ(zelt::call(out, "wait_for", {hangup, zero}), ZL_NIL);
    EXPECT_EQ(zelt::call(in, "wait_for", {error, zero}), ZL_NIL);
}

// A closed stream is refused first, before the arguments are looked at.
TEST_F(OutputArguments, AClosedStreamIsRefusedBeforeTheArguments) {
    zt::Ends pipe = zt::make_pipe();
    zt::Io out(std::move(pipe.peer));
    // Closed before the table, so every call meets a closed stream.
    zelt::call(out, "close");
    Held unknown(zelt::str("writeable"));
    // The same calls that would raise ArgumentError on an open stream (-1, two arguments, an
    // unknown word) raise IOError here: the closed check comes before the count and the arguments.
    expect_refusals(
        out, {
                 {"nwrite", "nwrite", {}, "IOError", "closed stream"},
                 {"writable?", "writable?", {}, "IOError", "closed stream"},
                 {"wait_writable(-1)", "wait_writable", {integer(-1)}, "IOError", "closed stream"},
                 {"wait_writable(0)", "wait_writable", {integer(0)}, "IOError", "closed stream"},
                 {"wait_writable(1, 2)",
                  "wait_writable",
                  {integer(1), integer(2)},
                  "IOError",
                  "closed stream"},
                 {"wait_for(\"writeable\")", "wait_for", {unknown}, "IOError", "closed stream"},
             });
}

// IO.wait_any's events: the same words and refusals, each stream held to
// the mode its events ask.
TEST_F(OutputArguments, WaitAnyRefusesBadEventsAndStreamsNotOpenForThem) {
    zt::Ends pipe = zt::make_pipe();
    zt::Io in(std::move(pipe.near)), out(std::move(pipe.peer));
    // One-stream arrays for wait_any's first argument, the set of streams to wait on.
    Held ins(zelt::array({in.value()})), outs(zelt::array({out.value()}));
    Held unknown(zelt::str("writeable")), none(zelt::array({})), writable(zelt::str("writable"));
    // No method field: every call here goes to IO.wait_any, with a limit of nil and the events
    // third.
    const struct {
        const char *call;
        std::vector<zl_value> arguments;
        const char *error;
        const char *text;
    } refusals[] = {
        {"wait_any([in], nil, \"writeable\")",
         {ins, ZL_NIL, unknown},
         "ArgumentError",
         "unknown event"},
        {"wait_any([in], nil, [])", {ins, ZL_NIL, none}, "ArgumentError", "no events"},
        {"wait_any([in], nil, 1)", {ins, ZL_NIL, integer(1)}, "TypeError", ""},
        {"wait_any([in], nil, \"writable\")",
         {ins, ZL_NIL, writable},
         "IOError",
         "not opened for writing"},
        {"wait_any([out])", {outs}, "IOError", "not opened for reading"},
        {"wait_any([out], nil, w, 1)",
         {outs, ZL_NIL, writable, integer(1)},
         "ArgumentError",
         "given 4"},
    };
    // No system call counter here: only the class and message of each error are checked.
    for (const auto &r : refusals) {
        auto error = raised_by([&] {
            // The receiver is the IO class itself, not a stream.
            return zelt::call(zl_cIO, zelt::intern("wait_any"),
                              static_cast<int>(r.arguments.size()), r.arguments.data());
        });
        EXPECT_TRUE(raised(error, r.error, r.text)) << r.call;
    }
}

} // namespace
} // namespace write_suite
