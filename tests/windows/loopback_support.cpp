// The registry and certificate store changes the network tests make.
#include "loopback_support.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "support/files.hpp"

namespace kestro::test {

namespace {

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Low byte first: 14 becomes 0E 00 00 00.
void put32(std::vector<unsigned char>& out, DWORD v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// DefaultConnectionSettings as the Internet Options dialog writes it: a version,
// a counter, the flags, then the proxy, the bypass list and the PAC URL, each
// with its length in front.
std::vector<unsigned char> connection_settings(std::string_view proxy) {
    constexpr DWORD kDirect = 1, kProxy = 2;
    std::vector<unsigned char> blob;
    put32(blob, 0x46);
    put32(blob, 1);
    // The direct flag stays set beside the proxy flag, so the value is 3 with a proxy and 1
    // without.
    put32(blob, proxy.empty() ? kDirect : kDirect | kProxy);
    put32(blob, static_cast<DWORD>(proxy.size()));
    blob.insert(blob.end(), proxy.begin(), proxy.end());
    // Zero lengths stand for an empty bypass list and an empty PAC URL.
    put32(blob, 0);
    put32(blob, 0);
    blob.resize(blob.size() + 32, 0);
    return blob;
}

// Writes the same choice in two places, the plain values and the binary connection settings, so
// that they agree. An empty proxy switches both to direct. A failed assertion returns from this
// function only, so the caller goes on with the test marked as failed.
void write_proxy_settings(const std::string& proxy) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD enable = proxy.empty() ? 0 : 1;
    ::RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    // Widens byte by byte, which is right for ASCII such as a host and port. The stored size below
    // includes the terminating NUL, as REG_SZ expects.
    const std::wstring server(proxy.begin(), proxy.end());
    ::RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                     static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const auto blob = connection_settings(proxy);
    ::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    ::RegCloseKey(key);
}

}  // namespace

void trust_test_ca() {
    const std::string der = read_file(test_ca());
    ASSERT_FALSE(der.empty());
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    ASSERT_NE(store, nullptr);
    const BOOL added =
        ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                           static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    ::CertCloseStore(store, 0);
    ASSERT_TRUE(added) << platform::error_text(static_cast<int>(::GetLastError()));
}

void distrust_test_ca() {
    const std::string der = read_file(test_ca());
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store == nullptr) return;
    PCCERT_CONTEXT ca = ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()));
    if (ca != nullptr) {
        PCCERT_CONTEXT found =
            ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ca, nullptr);
        if (found != nullptr) ::CertDeleteCertificateFromStore(found);  // frees `found`
        ::CertFreeCertificateContext(ca);
    }
    ::CertCloseStore(store, 0);
}

InternetSettingsProxy::InternetSettingsProxy(const std::string& proxy) { write_proxy_settings(proxy); }
// Writes the direct state, whatever the settings held before construction.
InternetSettingsProxy::~InternetSettingsProxy() { write_proxy_settings(""); }

// Failures come back as text in place of the log, so a test that compares the result shows the
// reason in its own message.
std::string proxy_log() {
    using namespace std::chrono_literals;
    auto client = net::HttpClient::create({.head_limit = 5s, .body_limit = 5s});
    if (!client) return client.error();
    auto response = client->get(http_url("/proxy-log"));
    if (!response) return response.error();
    auto body = response->read_all(1 << 20);
    return body ? *body : body.error();
}

}  // namespace kestro::test
