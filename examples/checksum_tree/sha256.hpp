// SPDX-License-Identifier: MIT
// SHA-256 of a byte stream through OpenSSL's EVP interface, and the line
// format of sha256sum.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// A SHA-256 digest as bytes: kept per file without a heap block (40,000
// small files made as many strings on the hashing threads, freed again by
// the job's thread, which was a good part of the end of a run).
using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
  public:
    // Starts OpenSSL and looks the digest up, as the first hasher would:
    // called on a thread of its own, the start-up runs beside other work.
    static void prepare();
    Sha256();
    void update(const unsigned char *data, std::size_t size);
    // The digest; the hasher starts over afterwards.
    Sha256Digest finish();

  private:
    struct FreeContext {
        void operator()(evp_md_ctx_st *context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, FreeContext> context_;
};

// Appends "<hex>  <path>\n" to `line` as sha256sum prints it, with its
// escaping of a path that holds a backslash or a newline.
void appendSha256sumLine(std::string &line, const Sha256Digest &digest, std::string_view path);
