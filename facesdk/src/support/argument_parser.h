// Small command-line parser for the tools built against the face SDK:
// keyword arguments (value or true/false switch, required or defaulted) and
// positional arguments (one, one or more, any number). Errors print one line
// on standard output and end the process with status 1.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct ArgumentResult {
    // Keyword arguments and positional arguments taking one value.
    std::unordered_map<std::string, std::string> values;
    // Positional arguments taking "+" or "*" values.
    std::unordered_map<std::string, std::vector<std::string>> lists;

    // Empty when the name is unknown.
    std::string get(const std::string &name) const;
    std::vector<std::string> get_list(const std::string &name) const;
};

class ArgumentParser {
public:
    explicit ArgumentParser(const std::string &description);

    // short_name may be empty; action is "", "store_true" or "store_false".
    void add_keyword_arg(const std::string &short_name, const std::string &long_name, const std::string &action,
                         bool required, const std::string &default_value, const std::string &help);
    // narg is "1", "+" or "*"; nothing may follow a "+" or "*" argument.
    void add_positional_arg(const std::string &name, const std::string &narg, const std::string &help);

    // A lone "--help" prints the help and exits 0.
    ArgumentResult parse_args(int argc, const char *const *argv);
    void print_help() const;

    class KeywordParser {
    public:
        KeywordParser(const std::string &short_name, const std::string &long_name, const std::string &action,
                      bool required, const std::string &default_value, const std::string &help);
        // Takes the first word if it names this argument (and its value).
        bool parse(std::vector<std::string> &words, size_t &next);
        void finish();
        std::string brief() const;

        std::string short_name, long_name, dest, action;
        bool required;
        std::string default_value, help;
        bool seen = false;
        ArgumentResult *result = nullptr;
    };

    class PositionalParser {
    public:
        PositionalParser(const std::string &name, const std::string &narg, const std::string &help);
        bool parse(const std::string &word);
        void finish();
        std::string brief() const;

        std::string name, narg, help;
        bool seen = false;
        ArgumentResult *result = nullptr;
    };

private:
    void claim_name(const std::string &name, const std::string &shown);

    std::string description_;
    std::string program_;
    std::unordered_set<std::string> names_;
    std::vector<KeywordParser> keywords_;
    std::vector<PositionalParser> positionals_;
    bool has_rest_positional_ = false;
};
