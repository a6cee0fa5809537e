// SPDX-License-Identifier: MIT
#include "sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace {

// The digest, looked up once for the process. OpenSSL 3 looks up the digest
// that EVP_sha256() names at every initialisation, under a lock that every
// hashing thread shares: with many small files that lock is the bottleneck.
const EVP_MD *sha256Digest() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    static const EVP_MD *const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched != nullptr) return fetched;
#endif
    return EVP_sha256();
}

} // namespace

void Sha256::prepare() { sha256Digest(); }

void Sha256::FreeContext::operator()(evp_md_ctx_st *context) const noexcept { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), sha256Digest(), nullptr) != 1) {
        throw std::runtime_error("OpenSSL: cannot set up SHA-256");
    }
}

void Sha256::update(const unsigned char *data, std::size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) throw std::runtime_error("OpenSSL: SHA-256 update failed");
}

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1 ||
        EVP_DigestInit_ex(context_.get(), sha256Digest(), nullptr) != 1) {
        throw std::runtime_error("OpenSSL: SHA-256 final failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

std::string sha256sumLine(std::string_view hex, std::string_view path) {
    const bool escaped = path.find_first_of("\\\n") != std::string_view::npos;
    std::string line;
    if (escaped) line += '\\';
    line += hex;
    line += "  ";
    for (const char c : path) {
        if (escaped && c == '\\') {
            line += "\\\\";
        } else if (escaped && c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}
