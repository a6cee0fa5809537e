// SPDX-License-Identifier: MIT
#include "sha256.hpp"

#include <openssl/evp.h>

#include <cstring>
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

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), full, &length) != 1 || length != digest.size() ||
        EVP_DigestInit_ex(context_.get(), sha256Digest(), nullptr) != 1) {
        throw std::runtime_error("OpenSSL: SHA-256 final failed");
    }
    std::memcpy(digest.data(), full, digest.size());
    return digest;
}

void appendSha256sumLine(std::string &line, const Sha256Digest &digest, std::string_view path) {
    // Two scans of the path for the characters to escape: find_first_of()
    // with a set calls memchr over the set for every character of the path.
    const bool escaped = std::memchr(path.data(), '\\', path.size()) != nullptr ||
                         std::memchr(path.data(), '\n', path.size()) != nullptr;
    if (escaped) line += '\\';
    static constexpr char kHex[] = "0123456789abcdef";
    char hex[2 * std::tuple_size<Sha256Digest>::value];
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    line.append(hex, sizeof hex);
    line += "  ";
    if (!escaped) {
        line += path;
    } else {
        for (const char c : path) {
            if (c == '\\') {
                line += "\\\\";
            } else if (c == '\n') {
                line += "\\n";
            } else {
                line += c;
            }
        }
    }
    line += '\n';
}
