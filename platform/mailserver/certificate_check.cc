/*
 * Decides whether a TLS peer may be talked to: the DER chain taken from the stream becomes OpenSSL
 * certificates, which are verified against a store filled from the CA file while the leaf is
 * matched to the host. Each early exit returns false with a reason, so true is reached only past
 * the final verification.
 */
#include "platform/mailserver/certificate_check.h"

#include <arpa/inet.h>
#include <libetpan/libetpan.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace mailserver {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct ContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
// The chain owns its strings but carray_free releases just the array, so the entries go first.
struct ChainFree {
  void operator()(carray* chain) const {
    for (unsigned i = 0; i < carray_count(chain); ++i) {
      mmap_string_free(static_cast<MMAPString*>(carray_get(chain, i)));
    }
    carray_free(chain);
  }
};

}  // namespace

bool VerifyServerCertificate(mailstream* stream, const std::string& caFile, const std::string& host,
                             std::string* error) {
  if (caFile.empty()) {
    *error = "no CA file configured: the server's certificate cannot be checked";
    return false;
  }
  std::unique_ptr<carray, ChainFree> chain(mailstream_get_certificate_chain(stream));
  if (!chain || carray_count(chain.get()) == 0) {
    *error = "the server presented no certificate";
    return false;
  }
  std::unique_ptr<STACK_OF(X509), StackFree> certs(sk_X509_new_null());
  for (unsigned i = 0; i < carray_count(chain.get()); ++i) {
    const auto* der = static_cast<MMAPString*>(carray_get(chain.get(), i));
    // d2i_X509 advances the pointer it is given, so it gets a local copy and der->str stays
    // intact.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der->str);
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der->len));
    // A pushed certificate belongs to the stack; one that failed to parse or push is still ours to
    // free, and X509_free accepts null.
    if (cert == nullptr || sk_X509_push(certs.get(), cert) == 0) {
      X509_free(cert);
      *error = "the server's certificate cannot be read";
      return false;
    }
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
    ERR_clear_error();
    *error = "cannot load the CA file " + caFile;
    return false;
  }
  std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
  // Entry 0 is the server's own certificate; the whole list is passed only as untrusted helpers
  // for building the path, so trust comes from the store alone.
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), sk_X509_value(certs.get(), 0),
                                      certs.get()) != 1) {
    *error = "cannot set up the certificate check";
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  in6_addr any{};
  const bool isAddress =
      inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
  // An address is matched against the certificate's IP entries and a name against its DNS names,
  // so the kind must be known before verifying.
  if (isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1
                : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    *error = "cannot check the certificate's name against " + host;
    return false;
  }
  if (X509_verify_cert(context.get()) != 1) {
    *error = std::string("the server's certificate is not trusted: ") +
             X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace mailserver
