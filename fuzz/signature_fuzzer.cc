// The input as an update archive and as a keys file. The archive's signature
// area is read and checked against a fixed key; an archive that the reader
// accepts is then signed and must verify, with every entry's stored bytes
// unchanged by the move. The same bytes are also read as a keys file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/qex.h"
#include "fuzz/fuzz_util.h"

namespace {

// A key pair for fuzzing only.
const char kPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIEvEY3RU8/g9ox/w8TZEwVkL0JvCqsFjPiSPu01HWo0e\n"
    "-----END PRIVATE KEY-----\n";
const char kPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA1yZSDtS52FMapOczUxuPjv44GvyUq33BVHcdru7yG4I=\n"
    "-----END PUBLIC KEY-----\n";

QexKeySet* ReadKey(const char* name, const char* pem, bool is_private) {
  const std::string path =
      fuzz_util::WriteScratchFile(name, reinterpret_cast<const uint8_t*>(pem), strlen(pem));
  const char* paths[] = {path.c_str()};
  QexKeySet* keys = is_private ? qex_read_private_keys(1, paths) : qex_read_public_keys(paths[0]);
  if (qex_key_count(keys) != 1) abort();
  return keys;
}

// Every entry's name and stored bytes (at most `limit`: no entry of the
// input can be longer than the input), in bucket order.
std::vector<std::string> StoredEntries(const char* path, size_t limit) {
  std::vector<std::string> out;
  QexArchive* archive = qex_open(path);
  for (int b = 0; archive && b < 256; ++b) {
    for (QexEntry* e = archive->table[b]; e; e = e->next) {
      std::string bytes(std::min<size_t>(e->length, limit), '\0');
      int n = !bytes.empty()
                  ? qex_read_entry(archive, e, 0, &bytes[0], static_cast<int>(bytes.size()))
                  : 0;
      out.push_back(e->name + std::string(1, '\0') + bytes.substr(0, n > 0 ? n : 0));
    }
  }
  qex_close(archive);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QexKeySet* const private_key = ReadKey("key.pem", kPrivateKey, true);
  static QexKeySet* const public_key = ReadKey("key.pub", kPublicKey, false);

  const std::string path = fuzz_util::WriteScratchFile("update.qex", data, size);
  QexSignatureCheck checks[8];
  uint32_t count = 0;
  int rv = qex_verify_archive(path.c_str(), public_key, checks, &count);
  if (rv < QEX_VERIFIED || rv > QEX_UNREADABLE || count > 8) abort();

  const std::vector<std::string> before = StoredEntries(path.c_str(), size);
  if (qex_sign_archive(path.c_str(), private_key) == 0) {
    if (qex_verify_archive(path.c_str(), public_key, checks, &count) != QEX_VERIFIED ||
        count != 1 || checks[0].key != 0 || StoredEntries(path.c_str(), size) != before) {
      abort();
    }
  }
  qex_free_keys(qex_read_public_keys(path.c_str()));
  return 0;
}
