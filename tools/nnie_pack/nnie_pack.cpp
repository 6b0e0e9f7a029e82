// nnie_pack: builds a host NNIE network image (mpp_host_nnie_image.h) from a
// text description; with --scramble the bytes are stored the way the face
// SDK's built-in networks are.
//
// Description, one statement per line ('#' starts a comment):
//   input  u8|s32 WIDTH HEIGHT CHANNELS [NAME]
//   output s32 WIDTH HEIGHT CHANNELS [NAME]
//   output vec DIMENSION [NAME]
//   tmp BYTES                      temporary-buffer size (default 4096)
//   size BYTES                     pad the image to exactly this size
//   const V1 V2 ...                append signed 32-bit constants
//   op fill OUT VALUE
//   op const OUT FIRST
//   op copy IN OUT IN_C IN_Y IN_X OUT_C OUT_Y OUT_X WIDTH HEIGHT CHANNELS SCALE OFFSET
//   op window_sum IN OUT WIN_W WIN_H SCALE OFFSET
//   op linear IN OUT WEIGHTS BIAS SHIFT
// Node ids count from 0 in each list. The loader checks the result; the packer
// checks only the syntax, the counts and the size.
#include "mpp_host_nnie_image_writer.h"
#include "network_scramble.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Description = mpp_host::NnieImageDescription;

[[noreturn]] void fail(int line, const std::string &message) {
    std::cerr << "nnie_pack: line " << line << ": " << message << "\n";
    std::exit(1);
}

uint32_t number(const std::string &token, int line, bool allow_negative) {
    try {
        size_t used = 0;
        long long v = std::stoll(token, &used, 0);
        if (used != token.size() || v > 0xFFFFFFFFLL || v < (allow_negative ? -2147483648LL : 0))
            throw std::out_of_range(token);
        return static_cast<uint32_t>(v);
    } catch (const std::exception &) {
        fail(line, "bad number '" + token + "'");
    }
}

const std::map<std::string, std::pair<uint32_t, size_t>> kOps = {
    {"fill", {MPP_NNIE_OP_FILL, 2}},           {"const", {MPP_NNIE_OP_CONST, 2}},
    {"copy", {MPP_NNIE_OP_COPY, 13}},          {"window_sum", {MPP_NNIE_OP_WINDOW_SUM, 6}},
    {"linear", {MPP_NNIE_OP_LINEAR, 5}},
};

Description parse(std::istream &in) {
    Description d;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        text = text.substr(0, text.find('#'));
        std::istringstream words(text);
        std::vector<std::string> t;
        for (std::string w; words >> w;)
            t.push_back(w);
        if (t.empty())
            continue;
        const std::string &kw = t[0];
        if (kw == "input" || kw == "output") {
            bool input = kw == "input";
            if (t.size() < 2)
                fail(line, "node type missing");
            mpp_host::NnieImageNode n{};
            size_t next;
            if (t[1] == "vec" && !input) {
                if (t.size() < 3)
                    fail(line, "vector dimension missing");
                n = {4, number(t[2], line, false), 1, 1, ""};
                next = 3;
            } else {
                uint32_t type;
                if (t[1] == "u8" && input)
                    type = 1;
                else if (t[1] == "s32")
                    type = 0;
                else
                    fail(line, "unknown node type '" + t[1] + "'");
                if (t.size() < 5)
                    fail(line, "width, height and channels expected");
                n = {type, number(t[2], line, false), number(t[3], line, false), number(t[4], line, false), ""};
                next = 5;
            }
            auto &list = input ? d.inputs : d.outputs;
            n.name = next < t.size() ? t[next] : (input ? "data" : "out" + std::to_string(list.size()));
            if (next + 1 < t.size())
                fail(line, "too many words");
            if (n.name.size() >= MPP_NNIE_IMAGE_NAME_LEN)
                fail(line, "node name longer than 31 characters");
            list.push_back(n);
        } else if (kw == "tmp" && t.size() == 2) {
            d.tmp_buf_size = number(t[1], line, false);
        } else if (kw == "size" && t.size() == 2) {
            d.total_size = number(t[1], line, false);
        } else if (kw == "const") {
            for (size_t k = 1; k < t.size(); ++k)
                d.constants.push_back(static_cast<int32_t>(number(t[k], line, true)));
        } else if (kw == "op" && t.size() >= 2) {
            auto it = kOps.find(t[1]);
            if (it == kOps.end())
                fail(line, "unknown op '" + t[1] + "'");
            if (t.size() != 2 + it->second.second)
                fail(line, "op " + t[1] + " takes " + std::to_string(it->second.second) + " arguments");
            std::vector<uint32_t> op{it->second.first};
            for (size_t k = 2; k < t.size(); ++k)
                op.push_back(number(t[k], line, true));
            d.ops.push_back(op);
        } else {
            fail(line, "unknown statement '" + kw + "'");
        }
    }
    if (d.inputs.empty() || d.outputs.empty())
        fail(line, "at least one input and one output node are needed");
    if (d.inputs.size() > 16 || d.outputs.size() > 16)
        fail(line, "at most 16 input and 16 output nodes");
    return d;
}

std::vector<uint8_t> pack(const Description &d) {
    std::vector<uint8_t> out = mpp_host::write_nnie_image(d);
    if (out.empty())
        fail(0, "content is larger than size " + std::to_string(d.total_size));
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    bool scramble = false;
    std::vector<std::string> paths;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--scramble") == 0)
            scramble = true;
        else
            paths.push_back(argv[k]);
    }
    if (paths.size() != 2) {
        std::cerr << "usage: nnie_pack [--scramble] DESCRIPTION OUTPUT\n";
        return 2;
    }
    std::ifstream in(paths[0]);
    if (!in) {
        std::cerr << "nnie_pack: cannot read " << paths[0] << "\n";
        return 1;
    }
    std::vector<uint8_t> image = pack(parse(in));
    if (scramble)
        for (size_t k = 0; k < image.size(); ++k)
            image[k] ^= dqf::network_scramble_key(k);
    std::ofstream out(paths[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::cerr << "nnie_pack: cannot write " << paths[1] << "\n";
        std::remove(paths[1].c_str());
        return 1;
    }
    return 0;
}
