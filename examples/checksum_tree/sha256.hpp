// SPDX-License-Identifier: MIT
// SHA-256 of a byte stream through OpenSSL's EVP interface, and the line
// format of sha256sum.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

class Sha256 {
  public:
    // Starts OpenSSL and looks the digest up, as the first hasher would:
    // called on a thread of its own, the start-up runs beside other work.
    static void prepare();
    Sha256();
    void update(const unsigned char *data, std::size_t size);
    // The digest in lower-case hex; the hasher starts over afterwards.
    std::string finishHex();

  private:
    struct FreeContext {
        void operator()(evp_md_ctx_st *context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, FreeContext> context_;
};

// "<hex>  <path>\n" as sha256sum prints it, with its escaping of a path that
// holds a backslash or a newline.
std::string sha256sumLine(std::string_view hex, std::string_view path);
