// Command-line parser: values, switches, defaults and positional lists, the
// usage text, and every error line with its exit status (run in a child).
#include "support/argument_parser.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status;  // exit status, or -1 if the child did not exit
    std::string out;
};

// Runs body in a child with standard output captured.
Outcome in_child(const std::function<void()> &body) {
    int fds[2];
    if (pipe(fds) != 0)
        return {-2, ""};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        body();
        std::fflush(stdout);
        _exit(77);  // returned normally
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

ArgumentParser tool_parser() {
    ArgumentParser p("Runs the detector over pictures.");
    p.add_keyword_arg("-m", "--model", "", true, "", "model file");
    p.add_keyword_arg("-t", "--threshold", "", false, "0.5", "score threshold");
    p.add_keyword_arg("-v", "--verbose", "store_true", false, "", "print more");
    p.add_keyword_arg("", "--no-cache", "store_false", false, "", "skip the cache");
    p.add_positional_arg("output", "1", "output folder");
    p.add_positional_arg("pictures", "*", "input pictures");
    return p;
}

ArgumentResult parse(ArgumentParser p, std::vector<const char *> words) {
    words.insert(words.begin(), "tool");
    return p.parse_args(static_cast<int>(words.size()), words.data());
}

TEST(ArgumentParser, ParsesValuesSwitchesDefaultsAndLists) {
    ArgumentResult r = parse(tool_parser(), {"out", "-m", "det.bin", "a.jpg", "--verbose", "b.jpg"});
    EXPECT_EQ(r.get("model"), "det.bin");
    EXPECT_EQ(r.get("threshold"), "0.5");
    EXPECT_EQ(r.get("verbose"), "1");
    EXPECT_EQ(r.get("no-cache"), "1");
    EXPECT_EQ(r.get("output"), "out");
    EXPECT_EQ(r.get_list("pictures"), (std::vector<std::string>{"a.jpg", "b.jpg"}));

    r = parse(tool_parser(), {"--model", "-weird-value", "--no-cache", "-t", "0.9", "out"});
    EXPECT_EQ(r.get("model"), "-weird-value") << "a value is the next word, whatever it looks like";
    EXPECT_EQ(r.get("threshold"), "0.9");
    EXPECT_EQ(r.get("verbose"), "0");
    EXPECT_EQ(r.get("no-cache"), "0");
    ASSERT_EQ(r.lists.count("pictures"), 1u) << "an unfilled * list is present and empty";
    EXPECT_TRUE(r.get_list("pictures").empty());
}

TEST(ArgumentParser, OneOrMoreList) {
    ArgumentParser p("d");
    p.add_positional_arg("files", "+", "files");
    ArgumentResult r = parse(p, {"x", "y", "z"});
    EXPECT_EQ(r.get_list("files"), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(ArgumentParser, HelpText) {
    Outcome o = in_child([] { parse(tool_parser(), {"--help"}); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "Runs the detector over pictures.\n\n"
              "Usage:  tool <output> [<pictures> ...] -m/--model <model> [-t/--threshold <threshold>]"
              " [-v/--verbose] [--no-cache]\n\n"
              "Arguments:"
              "  <output>\n    output folder\n\n"
              "  [<pictures> ...]\n    input pictures\n\n"
              "  -m/--model <model>\n    model file\n\n"
              "  [-t/--threshold <threshold>]\n    score threshold (default: 0.5)\n\n"
              "  [-v/--verbose]\n    print more\n\n"
              "  [--no-cache]\n    skip the cache\n\n");

    ArgumentParser plus("d");
    plus.add_positional_arg("files", "+", "files");
    o = in_child([&] { plus.print_help(); });
    EXPECT_NE(o.out.find(" <files> [<files> ...]"), std::string::npos);
}

struct ErrorCase {
    const char *name;
    std::function<void()> body;
    const char *message;
};

TEST(ArgumentParser, ErrorsPrintOneLineAndExitOne) {
    auto with = [](std::function<void(ArgumentParser &)> setup) {
        return [setup] {
            ArgumentParser p("d");
            setup(p);
        };
    };
    const std::vector<ErrorCase> cases = {
        {"short without dash", with([](ArgumentParser &p) { p.add_keyword_arg("v", "--v", "", false, "", ""); }),
         "short name does not start with -: v\n"},
        {"short with two dashes", with([](ArgumentParser &p) { p.add_keyword_arg("--v", "--verbose", "", false, "", ""); }),
         "short name should not start with --: --v\n"},
        {"required switch", with([](ArgumentParser &p) { p.add_keyword_arg("", "--on", "store_true", true, "", ""); }),
         "required argument cannot be store_true or false: --on\n"},
        {"long without dashes", with([](ArgumentParser &p) { p.add_keyword_arg("", "-on", "", false, "", ""); }),
         "long name does not start with --: -on\n"},
        {"bad action", with([](ArgumentParser &p) { p.add_keyword_arg("", "--on", "count", false, "", ""); }),
         "invalid action: count\n"},
        {"short collides with long", with([](ArgumentParser &p) {
             p.add_keyword_arg("", "--v", "", false, "", "");
             p.add_keyword_arg("-v", "--verbose", "", false, "", "");
         }),
         "duplicate argument: -v\n"},
        {"long collides with positional", with([](ArgumentParser &p) {
             p.add_positional_arg("out", "1", "");
             p.add_keyword_arg("", "--out", "", false, "", "");
         }),
         "duplicate argument: --out\n"},
        {"positional after rest", with([](ArgumentParser &p) {
             p.add_positional_arg("files", "*", "");
             p.add_positional_arg("out", "1", "");
         }),
         "positional argument after the rest positional argument: out\n"},
        {"positional with dash", with([](ArgumentParser &p) { p.add_positional_arg("-x", "1", ""); }),
         "positional argument should not start with -: -x\n"},
        {"bad narg", with([](ArgumentParser &p) { p.add_positional_arg("x", "2", ""); }),
         "positional argument has invalid narg: x 2\n"},
        {"duplicate positional", with([](ArgumentParser &p) {
             p.add_positional_arg("x", "1", "");
             p.add_positional_arg("x", "1", "");
         }),
         "duplicate argument: x\n"},
        {"switch twice", [] { parse(tool_parser(), {"-m", "a", "-v", "--verbose", "o"}); }, "duplicate argument: --verbose\n"},
        {"value missing", [] { parse(tool_parser(), {"o", "-m"}); }, "missing argument: -m\n"},
        {"unknown keyword", [] { parse(tool_parser(), {"-m", "a", "o", "--colour"}); }, "unknown keyword argument: --colour\n"},
        {"help with more words", [] { parse(tool_parser(), {"--help", "o"}); }, "unknown keyword argument: --help\n"},
        {"no positional takes it", [] {
             ArgumentParser p("d");
             p.add_positional_arg("one", "1", "");
             parse(p, {"a", "b"});
         },
         "unknown argument b\n"},
        {"required missing", [] { parse(tool_parser(), {"o"}); }, "argument is missing: --model\n"},
        {"positional missing", [] { parse(tool_parser(), {"-m", "a"}); }, "missing positional argument: output\n"},
        {"one-or-more missing", [] {
             ArgumentParser p("d");
             p.add_positional_arg("files", "+", "");
             parse(p, {});
         },
         "missing positional argument: files\n"},
    };
    for (const ErrorCase &c : cases) {
        Outcome o = in_child(c.body);
        EXPECT_EQ(o.status, 1) << c.name;
        EXPECT_EQ(o.out, c.message) << c.name;
    }
}

}  // namespace
