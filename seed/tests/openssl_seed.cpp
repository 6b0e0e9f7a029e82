// OpenSSL's SEED as a test reference: fetched from the legacy provider.
#include "openssl_seed.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <stdexcept>

namespace {

EVP_CIPHER *fetch(int mode)
{
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *base = OSSL_PROVIDER_load(nullptr, "default");
    if (legacy == nullptr || base == nullptr)
        throw std::runtime_error("OpenSSL legacy provider not available");
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, openssl_seed_name(mode), nullptr);
    if (cipher == nullptr)
        throw std::runtime_error("OpenSSL has no SEED cipher");
    return cipher;
}

}  // namespace

const char *openssl_seed_name(int mode)
{
    switch (mode) {
    case 1: return "SEED-ECB";
    case 2: return "SEED-CBC";
    case 3: return "SEED-OFB";
    case 4: return "SEED-CFB";
    default: throw std::invalid_argument("mode");
    }
}

Bytes openssl_seed(int mode, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &data,
                   bool padding, bool *ok)
{
    EVP_CIPHER *cipher = fetch(mode);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int n = 0, total = 0;
    bool good = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), mode == 1 ? nullptr : iv.data(),
                                  encrypt ? 1 : 0) == 1;
    good = good && EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1;
    good = good && EVP_CipherUpdate(ctx, out.data(), &n, data.data(), (int)data.size()) == 1;
    total = n;
    good = good && EVP_CipherFinal_ex(ctx, out.data() + total, &n) == 1;
    if (good)
        total += n;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (ok != nullptr)
        *ok = good;
    else if (!good)
        throw std::runtime_error("OpenSSL SEED operation failed");
    out.resize(good ? (size_t)total : 0);
    return out;
}

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
    Bytes out(n);
    for (auto &b : out)
        b = (uint8_t)rng();
    return out;
}
