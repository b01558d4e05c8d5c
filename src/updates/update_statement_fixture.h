#pragma once
// The update-statement fixture: a headless ARM Linux build and a release-key
// certificate under a test root. Written by tests/data/update_vectors.py
// write, with tests/data/update_vectors.json; do not edit by hand. Public
// keys and signatures only (standard base64).

namespace PiStatementFixture {

constexpr const char k_product[] = "tarnwick-node-headless";
constexpr const char k_platform[] = "linux-armhf-picore17";
constexpr const char k_version[] = "0.30.4";
constexpr const char k_size[] = "344";
constexpr const char k_sha256[] = "ab1467471c7c7a61d363aa393b4d8cbcee450071af9b0a7d46afaa9a4032b8da";
constexpr const char k_deps[] = "ca-certificates.tcz,cups-filters.tcz,cups.tcz,ghostscript.tcz,gnutls.tcz,screen.tcz";
constexpr const char k_statement[] =
    "tarnwick-update-statement v1\n"
    "product tarnwick-node-headless\n"
    "platform linux-armhf-picore17\n"
    "version 0.30.4\n"
    "size 344\n"
    "sha256 ab1467471c7c7a61d363aa393b4d8cbcee450071af9b0a7d46afaa9a4032b8da\n"
    "deps ca-certificates.tcz,cups-filters.tcz,cups.tcz,ghostscript.tcz,gnutls.tcz,screen.tcz\n";
constexpr const char k_release_key[] = "t7zyXtt923z13lLrIxk1IfFxpw0RyVk/kwrdbpeUfwg=";
constexpr const char k_key_epoch[] = "7";
constexpr const char k_key_not_after[] = "4102444800";
constexpr const char k_key_cert_sig[] = "PE6CI/aHjBW49+UnsyajVtjQsTkZXLBrHJhmrmWmTVKFBnAmY1FY3JREGPVF3HY1XA4sPjdxj52R9h6uCA/BAw==";
constexpr const char k_test_root_key[] = "UXWRLm8pcOBIl82H2hxwY3VQWBkmlpEHMs/1fU6RHag=";
constexpr const char k_statement_sig[] = "dTJL0SHTGZvuXVNWjd6lRMBT6C20GzYqIkaIDCBwfXPCkc6gZAZIH1sNz4Og0ZRrbKcSveN71+wlJovYIESECA==";
constexpr const char k_digest_sig[] = "7cJv7JZHeSEkSPIzeQaDJVp4frc5bvXEGkPd3LYStGE+RucirGyYVAJeIU0Xt0oaQA70CG3pJDxbWzA3l9gHAQ==";

}  // namespace PiStatementFixture
