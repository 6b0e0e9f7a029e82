// Annex B splitting of H.264/H.265 streams written by ffmpeg in the tests.
#pragma once

#include <vector>

#include "testsupport/testsupport.h"

// NAL units of an Annex B stream, start codes removed.
std::vector<testsupport::Bytes> split_annex_b(const testsupport::Bytes &stream);
