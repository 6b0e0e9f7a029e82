// The packer and the cipher tool end to end: descriptions packed by the
// packer load in the NNIE stand-in and compute what they say; bad
// descriptions are refused with a line number; model files enciphered by the
// tool load through NNIEModel::make_from_file, and damaged ones are refused.
#include "chip/chip.h"
#include "models/nnie_model.h"
#include "models/nnie_session.h"
#include "models/rc4.h"
#include "hi_mpp_host_engines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Per process: CTest runs the cases of this file side by side.
std::string temp(const std::string &name) {
    // The process id keeps parallel processes apart, but within one process the same name always
    // gives the same path, so a second use overwrites the first.
    return testing::TempDir() + "tools_" + std::to_string(::getpid()) + "_" + name;
}

// The temporary stream is flushed and closed at the end of the statement, so a tool started next
// reads the complete text.
void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// A file that cannot be opened reads as an empty vector, so a missing tool output shows up as a
// size mismatch.
std::vector<unsigned char> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a tool left behind: its exit status, or -1 when it could not be started or did not exit by
// itself, and its two output streams merged.
struct ToolRun {
    int status;
    std::string output;
};

// popen hands back standard output only, so standard error is joined to it; the refusal messages
// can then be searched in one string.
ToolRun run(const std::string &command) {
    ToolRun r{-1, ""};
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return r;
    char buffer[256];
    // Lines longer than 255 characters arrive in pieces and are joined again. Reading to the end
    // before pclose keeps the tool from blocking on a full pipe.
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        r.output += buffer;
    int raw = pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// The description goes through one fixed file name, rewritten by each call; the tool has finished
// reading it by the time run returns.
ToolRun pack(const std::string &description, const std::string &out, bool scramble = false) {
    const std::string desc = temp("net.txt");
    write_text(desc, description);
    return run(std::string(NNIE_PACK_PATH) + (scramble ? " --scramble " : " ") + desc + " " + out);
}

// Runs a loaded model once on an input blob filled by `fill`; returns output 0.
std::vector<int32_t> forward(NNIEModel &model, const std::vector<uint8_t> &input) {
    hiSVP_BLOB_S in = create_blob(model.model.astSeg[0].astSrcNode[0], 1);
    hiSVP_BLOB_S out = create_blob(model.model.astSeg[0].astDstNode[0], 1);
    const auto &s = model.model.astSeg[0].astSrcNode[0].unShape.stWhc;
    auto *base = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(in.u64VirAddr));
    // The input is packed tightly while blob rows lie u32Stride bytes apart: with width 4, value 5
    // goes to row 1, column 1. Further channels follow as further rows, and a short input ends the
    // loop early.
    for (uint32_t k = 0; k < s.u32Width * s.u32Height * s.u32Chn && k < input.size(); ++k)
        base[(k / s.u32Width) * in.u32Stride + k % s.u32Width] = input[k];
    // The input is flushed after the last write to it, the output after sync and before the first
    // read; keep both in this order around the run.
    mmz_flush_blob(in);
    NNIESession session(&model, 1, true);
    session.src_blobs = {in};
    session.dst_blobs = {out};
    session.set_nnie_id(1, SVP_NNIE_ID_0);
    session.execute(true, true);
    session.sync();
    mmz_flush_blob(out);
    const auto &o = model.model.astSeg[0].astDstNode[0].unShape.stWhc;
    std::vector<int32_t> values(o.u32Width * o.u32Height * o.u32Chn);
    auto *ob = reinterpret_cast<const int32_t *>(static_cast<uintptr_t>(out.u64VirAddr));
    // The stride counts bytes and the values are four bytes wide, hence the division: with width 3
    // and a stride of 16, value 4 is read from index 1 * 4 + 1 = 5.
    for (size_t k = 0; k < values.size(); ++k)
        values[k] = ob[(k / o.u32Width) * (out.u32Stride / 4) + k % o.u32Width];
    destroy_blob(out);
    destroy_blob(in);
    return values;
}


TEST(NniePack, PackedDescriptionLoadsAndComputes) {
    const std::string image = temp("sum.bin");
    // The 27 constants are three rows of eight weights followed, from index 24, by three biases,
    // all zero.
    const std::string text = std::string("input u8 4 2 1 picture\n") +
                             "output s32 3 1 1 result\n"
                             "const 0 0 0 0 0 0 0 0  7 0 0 0 0 0 0 0  -2 0 0 0 0 0 0 0  0 0 0\n"
                             "op window_sum 0 0 1 1 0 0\n"  // no-op shape check: 3 x 1 windows of 1
                             "op linear 0 0 0 24 0\n"      // out = W x + b: row 0 zero, rows 1, 2 pick x0
                             "size 4096\n";
    ToolRun r = pack(text, image);
    // Fatal, because everything after it needs the image; the tool's own output becomes the
    // failure message.
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_bytes(image).size(), 4096u);
    // The last argument is false for a plain image; the cipher tests pass true.
    auto model = NNIEModel::make_from_file(image.c_str(), 1, false);
    std::vector<int32_t> out = forward(*model, {10, 20, 30, 40, 50, 60, 70, 80});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 70);   // 7 x 10
    EXPECT_EQ(out[2], -20);  // -2 x 10
    std::remove(image.c_str());
}

TEST(NniePack, ScrambledImageLoadsThroughTheBuiltInPath) {
    const std::string image = temp("scrambled.bin");
    // An 8 x 8 input under 4 x 4 windows gives the 2 x 2 output, and each sum is expected scaled
    // by 4096.
    ToolRun r = pack("input u8 8 8 1\noutput s32 2 2 1\nop window_sum 0 0 4 4 4096 0\n", image, true);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<unsigned char> bytes = read_bytes(image);
    auto model = NNIEModel::make_from_binary_stream(bytes.data(), bytes.size(), 1);
    std::vector<uint8_t> input(64);
    for (int k = 0; k < 64; ++k)
        input[k] = static_cast<uint8_t>(k);
    std::vector<int32_t> out = forward(*model, input);
    // Top-left 4 x 4 window: rows 0-3, columns 0-3.
    int32_t sum = 0;
    // Each pixel holds its own index y * 8 + x, so the rows add 6, 38, 70 and 102: 216 in all, and
    // 884736 after scaling.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            sum += y * 8 + x;
    EXPECT_EQ(out[0], sum * 4096);
    std::remove(image.c_str());
}

TEST(NniePack, BadDescriptionsAreRefusedWithTheirLine) {
    struct Case { const char *text; const char *message; };
    const Case cases[] = {
        {"input u8 4 4 1\n", "at least one input and one output"},
        {"input u8 4 4 1\noutput s32 1 1 1\nop blur 0\n", "line 3: unknown op 'blur'"},
        {"input u8 4 4 1\noutput s32 1 1 1\nop fill 0\n", "line 3: op fill takes 2 arguments"},
        {"input f16 4 4 1\n", "line 1: unknown node type 'f16'"},
        {"input u8 4 x 1\n", "line 1: bad number 'x'"},
        {"output u8 4 4 1\n", "line 1: unknown node type 'u8'"},
        {"input u8 4 4 1\noutput s32 1 1 1\nsize 10\n", "larger than size 10"},
        {"frobnicate\n", "line 1: unknown statement 'frobnicate'"},
    };
    for (const Case &c : cases) {
        ToolRun r = pack(c.text, temp("bad.bin"));
        // A refused description exits with 1, a call without arguments with 2. The checks are not
        // fatal, so one failing row does not hide the rest.
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    EXPECT_EQ(run(std::string(NNIE_PACK_PATH)).status, 2);
}

TEST(NniePack, BuiltInDescriptionsPack) {
    // These networks are only packed and loaded, not run; the first one that fails to pack ends
    // the test.
    for (const char *name : {"det_landscape", "poseblur", "stn_third", "reid_v"}) {
        const std::string image = temp(std::string(name) + ".bin");
        ToolRun r = run(std::string(NNIE_PACK_PATH) + " " + NETWORKS_DIR + "/" + name + ".net " + image);
        ASSERT_EQ(r.status, 0) << r.output;
        auto model = NNIEModel::make_from_file(image.c_str(), 1, false);
        EXPECT_GE(model->dst_num, 1u);
        std::remove(image.c_str());
    }
}

// A plain model file made by the packer and its enciphered form made by the tool.
struct CipheredModel {
    // Both paths are set before the constructor body uses them. The names are fixed within a
    // process, so only one such object may live at a time.
    std::string plain = temp("model.bin"), ciphered = temp("model.enc");
    CipheredModel() {
        // The model computes 3 x + 1 for two inputs. Its size of 50000 leaves the long padding
        // that the truncation test cuts into at 40000.
        ToolRun p = pack("input u8 2 1 1\noutput s32 2 1 1\nop copy 0 0 0 0 0 0 0 0 2 1 1 3 1\nsize 50000\n", plain);
        // ASSERT macros return from the function and cannot be used in a constructor, so failures
        // here are recorded and the test goes on.
        EXPECT_EQ(p.status, 0) << p.output;
        ToolRun c = run(std::string(MODEL_CIPHER_PATH) + " " + plain + " " + ciphered);
        EXPECT_EQ(c.status, 0) << c.output;
    }
    // Runs also when a fatal assertion leaves the test early, so neither file stays behind.
    ~CipheredModel() {
        std::remove(plain.c_str());
        std::remove(ciphered.c_str());
    }
};

TEST(ModelCipher, EncipheredFileLoadsAndDiffersFromThePlainOne) {
    CipheredModel files;
    std::vector<unsigned char> plain = read_bytes(files.plain), ciphered = read_bytes(files.ciphered);
    ASSERT_EQ(plain.size(), ciphered.size());
    EXPECT_NE(plain, ciphered);
    // The tool's key stream is the library's RC4 under the build's key.
    RC4 reference;
    reference.set_key(dqf::model_file_key(), dqf::kModelFileKeyLength);
    // One key byte is needed for each file byte, since the two are combined position by position.
    reference.keyStream(static_cast<int>(plain.size()));
    // Samples every 997th byte, which makes 51 comparisons over 50000 bytes.
    for (size_t k = 0; k < plain.size(); k += 997)
        ASSERT_EQ(ciphered[k], plain[k] ^ reference.key_stream[k]);
    auto model = NNIEModel::make_from_file(files.ciphered.c_str(), 1, true);
    std::vector<int32_t> out = forward(*model, {5, 6});
    // 3 * 5 + 1 = 16 and, below, 3 * 6 + 1 = 19.
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[1], 19);
    // Deciphering is the same operation.
    const std::string back = temp("model.dec");
    // XOR with the same key stream twice gives the first bytes back, so the tool has no separate
    // mode for deciphering.
    ASSERT_EQ(run(std::string(MODEL_CIPHER_PATH) + " " + files.ciphered + " " + back).status, 0);
    EXPECT_EQ(read_bytes(back), plain);
    std::remove(back.c_str());
    EXPECT_EQ(run(std::string(MODEL_CIPHER_PATH) + " /nonexistent/model " + back).status, 1);
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(ModelCipherDeathTest, DamagedEncipheredFilesAreRefused) {
    CipheredModel files;
    std::vector<unsigned char> bytes = read_bytes(files.ciphered);
    // keep is the number of leading bytes written, flip the index of the one byte to damage;
    // SIZE_MAX means no byte is damaged.
    struct Case { const char *what; size_t keep; size_t flip; const char *message; };
    const Case cases[] = {
        {"truncated inside the header", 20, SIZE_MAX, "error at src/common/nnie_model:67 init"},
        {"truncated inside the padding", 40000, SIZE_MAX, "error at src/common/nnie_model:67 init"},
        {"magic damaged", bytes.size(), 3, "error at src/common/nnie_model:67 init"},
        {"node count damaged", bytes.size(), 13, "error at src/common/nnie_model:67 init"},
        {"empty file", 0, SIZE_MAX, "error at src/common/nnie_model:45 make_from_file"},
    };
    const std::string damaged = temp("damaged.enc");
    for (const Case &c : cases) {
        std::vector<unsigned char> copy(bytes.begin(), bytes.begin() + c.keep);
        // Under a stream cipher, a bit flipped in the enciphered byte flips the same bit of the
        // plain byte at that offset, so the damage lands exactly in the chosen header field.
        if (c.flip != SIZE_MAX)
            copy[c.flip] ^= 0x40;
        std::ofstream(damaged, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(copy.data()), copy.size());
        // The load runs in a child process that is expected to die, so the loop goes on to the
        // next row. The message is matched against the child's standard error.
        EXPECT_DEATH(NNIEModel::make_from_file(damaged.c_str(), 1, true), c.message) << c.what;
    }
    // A file that cannot be opened is reported at a different place from an empty one.
    EXPECT_DEATH(NNIEModel::make_from_file("/nonexistent/model.enc", 1, true),
                 "error at src/common/nnie_model:40 make_from_file");
    std::remove(damaged.c_str());
}

}  // namespace
