// Helpers of the face-library tests: real JPEG pictures made with cjpeg,
// enrolment entries, SQL run through the sqlite3 shell, and the invariant
// checker that reads a library folder with its own SQLite connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "iva_group.h"
#include "testsupport/testsupport.h"

namespace grouptest {

using testsupport::Bytes;

// A small real JPEG (cjpeg from a generated picture); distinct seeds give
// distinct pictures.
Bytes make_jpeg(int seed, int width = 32, int height = 24);

// Runs SQL through the sqlite3 shell on db; returns its output.
std::string sqlite(const std::string &db, const std::string &sql);

// One enrolment entry with picture and crop in memory; owns its bytes.
struct Enrolment {
    Bytes picture, crop, feature;
    std::string version = "model-1";
    IVA_GROUP_FACE_ITEM_ST head{}, item{};
    explicit Enrolment(int seed, uint32_t feature_len = 64);
    IVA_GROUP_FACE_ITEM_ST *list();
};

// Everything that does not hold in the library folder; empty when sound.
// Rows: every face has a picture binding, an image row, its picture file
// and a crop whose record carries a feature. Files: with strict_files,
// no crop or picture without its row either.
std::vector<std::string> check_library(const std::string &folder, bool strict_files = true);

// Number of rows of table in db (through the sqlite3 shell).
int row_count(const std::string &db, const std::string &table);

} // namespace grouptest
