#include "platform/sha256.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#else
#include <openssl/evp.h>
#endif

namespace vantrel {

constexpr std::size_t SHA256_SIZE = 32;

#ifdef _WIN32

namespace {

void check(NTSTATUS status, const char* what) {
  if (!BCRYPT_SUCCESS(status)) {
    throw std::runtime_error(std::string("SHA-256: ") + what + " failed (NTSTATUS " +
                             std::to_string(static_cast<unsigned long>(status)) + ")");
  }
}

}  // namespace

std::string sha256(std::string_view bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  check(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
        "BCryptOpenAlgorithmProvider");
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string digest(SHA256_SIZE, '\0');
  NTSTATUS status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  const char* step = "BCryptCreateHash";
  // BCryptHashData takes at most a ULONG of bytes at once.
  for (std::string_view rest = bytes; BCRYPT_SUCCESS(status) && !rest.empty();) {
    const auto n =
        static_cast<ULONG>(std::min<std::size_t>(rest.size(), std::numeric_limits<ULONG>::max()));
    status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), n, 0);
    step = "BCryptHashData";
    rest.remove_prefix(n);
  }
  if (BCRYPT_SUCCESS(status)) {
    status = BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()),
                              static_cast<ULONG>(digest.size()), 0);
    step = "BCryptFinishHash";
  }
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  check(status, step);
  return digest;
}

#else

std::string sha256(std::string_view bytes) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_sha256(), nullptr) != 1 ||
      size != SHA256_SIZE) {
    throw std::runtime_error("SHA-256: EVP_Digest failed");
  }
  digest.resize(size);
  return digest;
}

#endif

}  // namespace vantrel
