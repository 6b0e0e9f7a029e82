// Test helpers: OpenSSL's SEED (legacy provider) as the reference, and
// random data; hex through testsupport.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

using Bytes = testsupport::Bytes;
using testsupport::from_hex;
using testsupport::to_hex;

// Our mode numbers 1 ECB, 2 CBC, 3 OFB, 4 CFB and their OpenSSL names.
const char *openssl_seed_name(int mode);

// One whole OpenSSL operation ("SEED-CBC" ...); padding on or off. Sets *ok
// to false when OpenSSL refuses (a bad padding, for example).
Bytes openssl_seed(int mode, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &data,
                   bool padding, bool *ok = nullptr);

Bytes random_bytes(std::mt19937 &rng, size_t n);
