// Keyword and positional argument parsing, duplicate checks and the usage text.
#include "support/argument_parser.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Does not return, and the callers rely on that: the code after each check assumes that the check
// has passed.
[[noreturn]] void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
    std::exit(1);
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Looks up with find, so asking for an unknown name adds no entry. The caller cannot tell an
// unknown name from an empty value.
std::string ArgumentResult::get(const std::string &name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

// Holds only "+" and "*" arguments; a positional with narg "1" is found through get instead.
std::vector<std::string> ArgumentResult::get_list(const std::string &name) const {
    auto it = lists.find(name);
    return it == lists.end() ? std::vector<std::string>() : it->second;
}

ArgumentParser::KeywordParser::KeywordParser(const std::string &short_name_, const std::string &long_name_,
                                             const std::string &action_, bool required_,
                                             const std::string &default_value_, const std::string &help_)
    : short_name(short_name_),
      long_name(long_name_),
      action(action_),
      required(required_),
      default_value(default_value_),
      help(help_) {
    if (!short_name.empty() && !starts_with(short_name, "-"))
        fail("short name does not start with -: %s\n", short_name.c_str());
    // Needed besides the check above, because "--x" also starts with a single dash.
    if (starts_with(short_name, "--"))
        fail("short name should not start with --: %s\n", short_name.c_str());
    // A switch left out already has a meaning, which finish stores as its opposite value, so
    // requiring one makes no sense.
    if (required && (action == "store_true" || action == "store_false"))
        fail("required argument cannot be store_true or false: %s\n", long_name.c_str());
    if (!starts_with(long_name, "--"))
        fail("long name does not start with --: %s\n", long_name.c_str());
    if (!action.empty() && action != "store_true" && action != "store_false")
        fail("invalid action: %s\n", action.c_str());
    // The key under which the value is stored and later read: "--size" becomes "size". The check
    // above guarantees the two dashes.
    dest = long_name.substr(2);
}

// Returns false without touching next if the word is not this argument. Otherwise next moves past
// everything used, by one word for a switch and by two for an argument with a value.
bool ArgumentParser::KeywordParser::parse(std::vector<std::string> &words, size_t &next) {
    const std::string &word = words[next];
    if (word != long_name && (short_name.empty() || word != short_name))
        return false;
    // Counts both spellings as the same argument, so "-s 1 --size 2" fails if they belong
    // together.
    if (seen)
        fail("duplicate argument: %s\n", word.c_str());
    seen = true;
    if (action == "store_true") {
        result->values[dest] = "1";
    } else if (action == "store_false") {
        result->values[dest] = "0";
    } else {
        if (next + 1 >= words.size())
            fail("missing argument: %s\n", word.c_str());
        // The following word is taken whatever it looks like, so a value such as "-5" is possible
        // here, though not for a positional argument.
        result->values[dest] = words[next + 1];
        ++next;
    }
    ++next;
    return true;
}

// Runs after all words are read and gives each absent optional argument an entry, so an absent
// store_true reads "0" and an absent store_false reads "1".
void ArgumentParser::KeywordParser::finish() {
    if (seen)
        return;
    if (required)
        fail("argument is missing: %s\n", long_name.c_str());
    if (action == "store_true")
        result->values[dest] = "0";
    else if (action == "store_false")
        result->values[dest] = "1";
    else
        result->values[dest] = default_value;
}

// An optional "--size" with the short name "-s" gives "[-s/--size <size>]"; a required one without
// a short name gives "--size <size>". Switches show no value part.
std::string ArgumentParser::KeywordParser::brief() const {
    std::string s = required ? "" : "[";
    if (!short_name.empty())
        s += short_name + "/";
    s += long_name;
    if (action.empty())
        s += " <" + dest + ">";
    if (!required)
        s += "]";
    return s;
}

ArgumentParser::PositionalParser::PositionalParser(const std::string &name_, const std::string &narg_,
                                                   const std::string &help_)
    : name(name_), narg(narg_), help(help_) {
    if (starts_with(name, "-"))
        fail("positional argument should not start with -: %s\n", name.c_str());
    if (narg != "1" && narg != "+" && narg != "*")
        fail("positional argument has invalid narg: %s %s\n", name.c_str(), narg.c_str());
}

// A single-value argument refuses a second word, which lets parse_args offer it to the next
// positional. The other kinds accept every word, so they have to come last.
bool ArgumentParser::PositionalParser::parse(const std::string &word) {
    if (narg == "1") {
        if (seen)
            return false;
        seen = true;
        result->values[name] = word;
        return true;
    }
    seen = true;
    result->lists[name].push_back(word);
    return true;
}

void ArgumentParser::PositionalParser::finish() {
    if (seen)
        return;
    // Indexing creates the entry, so the name exists in lists even when no word was given. For "1"
    // and "+" at least one word is needed.
    if (narg == "*")
        result->lists[name];  // present, empty
    else
        fail("missing positional argument: %s\n", name.c_str());
}

std::string ArgumentParser::PositionalParser::brief() const {
    if (narg == "1")
        return "<" + name + ">";
    if (narg == "+")
        return "<" + name + "> [<" + name + "> ...]";
    return "[<" + name + "> ...]";
}

ArgumentParser::ArgumentParser(const std::string &description) : description_(description) {}

// Names are compared without their dashes and in one common set, so a positional "size" clashes
// with a keyword "--size", and "-size" clashes with "--size".
void ArgumentParser::claim_name(const std::string &name, const std::string &shown) {
    if (!names_.insert(name).second)
        fail("duplicate argument: %s\n", shown.c_str());
}

void ArgumentParser::add_keyword_arg(const std::string &short_name, const std::string &long_name,
                                     const std::string &action, bool required, const std::string &default_value,
                                     const std::string &help) {
    // Built before the names are claimed because its constructor checks the dashes; substr(2) on a
    // shorter long name would throw.
    KeywordParser parser(short_name, long_name, action, required, default_value, help);
    claim_name(long_name.substr(2), long_name);
    if (!short_name.empty())
        claim_name(short_name.substr(1), short_name);
    keywords_.push_back(parser);
}

void ArgumentParser::add_positional_arg(const std::string &name, const std::string &narg, const std::string &help) {
    if (has_rest_positional_)
        fail("positional argument after the rest positional argument: %s\n", name.c_str());
    // Set for "+" and "*", after which any further positional argument is refused.
    if (narg != "1")
        has_rest_positional_ = true;
    PositionalParser parser(name, narg, help);
    claim_name(name, name);
    positionals_.push_back(parser);
}

ArgumentResult ArgumentParser::parse_args(int argc, const char *const *argv) {
    // Stored before the help check, since print_help shows it.
    program_ = argc > 0 && argv[0] ? argv[0] : "";
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i)
        words.emplace_back(argv[i] ? argv[i] : "");
    // Only a lone "--help" is special; next to other words it is treated like any other keyword.
    if (words.size() == 1 && words[0] == "--help") {
        print_help();
        std::fflush(stdout);
        std::exit(0);
    }
    ArgumentResult result;
    // The parsers are kept between calls, so their state is reset here and they write into this
    // call's local result.
    for (KeywordParser &k : keywords_) {
        k.seen = false;
        k.result = &result;
    }
    for (PositionalParser &p : positionals_) {
        p.seen = false;
        p.result = &result;
    }
    size_t next = 0;
    while (next < words.size()) {
        bool taken = false;
        // Keywords are tried before positionals, and a successful parse has already moved next.
        for (KeywordParser &k : keywords_)
            if ((taken = k.parse(words, next)))
                break;
        if (taken)
            continue;
        const std::string &word = words[next];
        // No keyword took the word, so a leading dash is an error. This also keeps words such as
        // "-5" from being read as positional values.
        if (starts_with(word, "-"))
            fail("unknown keyword argument: %s\n", word.c_str());
        for (PositionalParser &p : positionals_)
            if ((taken = p.parse(word)))
                break;
        if (!taken)
            fail("unknown argument %s\n", word.c_str());
        ++next;
    }
    for (KeywordParser &k : keywords_)
        k.finish();
    for (PositionalParser &p : positionals_)
        p.finish();
    // The pointers refer to a local object, so they are cleared before it goes out of scope.
    for (KeywordParser &k : keywords_)
        k.result = nullptr;
    for (PositionalParser &p : positionals_)
        p.result = nullptr;
    return result;
}

// The program name is empty until parse_args has run.
void ArgumentParser::print_help() const {
    std::printf("%s\n\n", description_.c_str());
    std::printf("Usage:");
    std::printf("  %s", program_.c_str());
    for (const PositionalParser &p : positionals_)
        std::printf(" %s", p.brief().c_str());
    for (const KeywordParser &k : keywords_)
        std::printf(" %s", k.brief().c_str());
    std::printf("\n\nArguments:");
    for (const PositionalParser &p : positionals_)
        std::printf("  %s\n    %s\n\n", p.brief().c_str(), p.help.c_str());
    for (const KeywordParser &k : keywords_) {
        if (!k.default_value.empty())
            std::printf("  %s\n    %s (default: %s)\n\n", k.brief().c_str(), k.help.c_str(), k.default_value.c_str());
        else
            std::printf("  %s\n    %s\n\n", k.brief().c_str(), k.help.c_str());
    }
}
