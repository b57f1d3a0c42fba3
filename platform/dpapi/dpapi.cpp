/*
 * Encrypts and decrypts byte buffers with AES-256-GCM under a key read from a file on each call,
 * so no key stays in memory between calls. Both directions reach the key through get_key;
 * protecting may create a missing key file, opening a blob may not. Protecting lays the whole blob
 * out in one buffer and encrypts in place there, and opening recomputes the same offsets from the
 * stored description length. Callers' output buffers change only after the cipher has succeeded.
 * The one shared state is the user folder override, held under a mutex.
 */
#include "platform/dpapi/dpapi.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace platform {

namespace {

// The header is 4 magic bytes, version, scope and a 4-byte length, 10 in all. The 12-byte nonce is
// GCM's default length in OpenSSL, so no call sets it.
constexpr std::size_t key_size = 32, nonce_size = 12, tag_size = 16, header_size = 10;
constexpr std::uint8_t format_version = 1;

std::mutex folder_lock;
std::filesystem::path user_folder_override;

// Wipes the key bytes on every way out of the function holding it; OPENSSL_cleanse is not
// optimised away as a plain memset may be.
struct key {
  unsigned char bytes[key_size];
  ~key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The allocation can yield null, so users test ctx before the first EVP call.
struct cipher_ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~cipher_ctx() { EVP_CIPHER_CTX_free(ctx); }
};

// Loops over short reads and retries interrupted ones; end of file before n bytes counts as
// failure.
bool read_exact(int fd, unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_exact(int fd, const unsigned char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd, data + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Opens an existing key file; it must be a regular file of 32 bytes that
// belongs to the caller and that nobody else may read or write.
DWORD open_key(const std::filesystem::path& path, key& k) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use fstat on
  // the open descriptor, so they judge the very file that is read, even if the name is replaced
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return win32_from_errno(errno);
  struct stat st;
  DWORD e = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) e = win32_from_errno(errno);
  else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) e = ERROR_ACCESS_DENIED;
  else if (st.st_size != static_cast<off_t>(key_size) || !read_exact(fd, k.bytes, key_size)) e = ERROR_INVALID_DATA;
  ::close(fd);
  return e;
}

// Creates the key file exclusively: the key is written to a private
// temporary file that is then linked to its name, which fails when another
// process was first (its key is then used).
DWORD create_key(const std::filesystem::path& path) {
  std::error_code ec;
  // The error is dropped here because mkdir below fails if the parent is still absent.
  std::filesystem::create_directories(path.parent_path().parent_path(), ec);
  // The last folder is made separately to give it mode 0700. One that already exists is accepted
  // only if it passes the lstat check: 0755 passes, 0775 does not.
  if (::mkdir(path.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return win32_from_errno(errno);
  struct stat st;
  if (::lstat(path.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0)
    return ERROR_ACCESS_DENIED;
  std::string temp = (path.parent_path() / ".key-XXXXXX").string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return win32_from_errno(errno);
  key k;
  // The key is complete and synced before link gives it its name, so no other process can open a
  // half-written key file.
  bool ok = RAND_bytes(k.bytes, key_size) == 1 && ::fchmod(fd, 0600) == 0 && write_exact(fd, k.bytes, key_size) &&
            ::fsync(fd) == 0;
  ::close(fd);
  DWORD e = ok ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
  // EEXIST counts as success: another process's key stands, and get_key reads it by opening the
  // path again.
  if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) e = win32_from_errno(errno);
  ::unlink(temp.c_str());
  return e;
}

// Only a missing file leads to creation. A key file refused for its owner, mode or size is
// reported and never replaced, since blobs made with it would no longer open.
DWORD get_key(bool machine, bool create, key& k) {
  auto path = dpapi_key_path(machine);
  DWORD e = open_key(path, k);
  if (e == ERROR_FILE_NOT_FOUND && create) {
    e = create_key(path);
    if (e == ERROR_SUCCESS) e = open_key(path, k);
  }
  return e;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::filesystem::path dpapi_key_path(bool local_machine) {
  if (local_machine) return machine_root() / "dpapi" / "machine.key";
  std::lock_guard g(folder_lock);
  if (!user_folder_override.empty()) return user_folder_override / "user.key";
  return user_state_folder() / "velmor" / "dpapi" / "user.key";
}

void set_dpapi_user_key_folder(const std::filesystem::path& folder) {
  std::lock_guard g(folder_lock);
  user_folder_override = folder;
}

BOOL CryptProtectData(const std::uint8_t* data, std::size_t size, const std::wstring& description, DWORD flags,
                      std::vector<std::uint8_t>& blob) {
  const bool machine = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
  // The EVP calls take lengths as int, hence the limit. Null data is allowed when size is 0.
  if (size > 0x7FFFFFFF || (size > 0 && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  key k;
  if (DWORD e = get_key(machine, true, k); e != ERROR_SUCCESS) {
    SetLastError(e);
    return FALSE_;
  }
  auto desc = wide_to_utf16le(description);
  // With a 4-byte description and 5 data bytes: 10 + 4 + 12 + 5 + 16 = 47, the nonce at 14,
  // ciphertext at 26 and tag at 31.
  std::vector<std::uint8_t> out(header_size + desc.size() + nonce_size + size + tag_size);
  std::memcpy(out.data(), "VDPB", 4);
  out[4] = format_version;
  out[5] = machine ? 1 : 0;
  put32(out, 6, static_cast<std::uint32_t>(desc.size()));
  if (!desc.empty()) std::memcpy(out.data() + header_size, desc.data(), desc.size());
  const std::size_t aad = header_size + desc.size();
  unsigned char* nonce = out.data() + aad;
  unsigned char* cipher = nonce + nonce_size;
  cipher_ctx c;
  int n = 0;
  unsigned char rest[16];
  // The order matters: the update with null output feeds the authenticated header and description
  // before any data, and the tag exists only after the final call. GCM adds no padding, so the
  // ciphertext is as long as the data.
  bool ok = c.ctx && RAND_bytes(nonce, nonce_size) == 1 &&
            EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k.bytes, nonce) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &n, out.data(), static_cast<int>(aad)) == 1 &&
            (size == 0 || EVP_EncryptUpdate(c.ctx, cipher, &n, data, static_cast<int>(size)) == 1) &&
            EVP_EncryptFinal_ex(c.ctx, rest, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tag_size, cipher + size) == 1;
  if (!ok) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE_;
  }
  blob = std::move(out);
  return TRUE_;
}

BOOL CryptUnprotectData(const std::uint8_t* blob, std::size_t size, std::wstring* description, DWORD,
                        std::vector<std::uint8_t>& plain) {
  auto fail = [](DWORD e) {
    SetLastError(e);
    return FALSE_;
  };
  if (!blob || size < header_size + nonce_size + tag_size || std::memcmp(blob, "VDPB", 4) != 0 ||
      blob[4] != format_version || blob[5] > 1)
    return fail(ERROR_INVALID_DATA);
  std::size_t desc_size = static_cast<std::size_t>(blob[6]) | (static_cast<std::size_t>(blob[7]) << 8) |
                          (static_cast<std::size_t>(blob[8]) << 16) | (static_cast<std::size_t>(blob[9]) << 24);
  // The size check above ensures at least 38 bytes, so this subtraction cannot wrap. For a 47-byte
  // blob the description may take up to 9 bytes; with 4, cipher_size is 5.
  if (desc_size > size - header_size - nonce_size - tag_size) return fail(ERROR_INVALID_DATA);
  const std::size_t aad = header_size + desc_size;
  const std::size_t cipher_size = size - aad - nonce_size - tag_size;
  if (cipher_size > 0x7FFFFFFF) return fail(ERROR_INVALID_DATA);
  key k;
  // A new key could not open an existing blob, so none is created, and any key error is reported
  // as invalid data.
  if (get_key(blob[5] == 1, false, k) != ERROR_SUCCESS) return fail(ERROR_INVALID_DATA);
  const unsigned char* nonce = blob + aad;
  const unsigned char* cipher = nonce + nonce_size;
  unsigned char tag[tag_size];
  std::memcpy(tag, cipher + cipher_size, tag_size);
  std::vector<std::uint8_t> out(cipher_size);
  cipher_ctx c;
  int n = 0;
  unsigned char rest[16];
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k.bytes, nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &n, blob, static_cast<int>(aad)) == 1 &&
            (cipher_size == 0 || EVP_DecryptUpdate(c.ctx, out.data(), &n, cipher, static_cast<int>(cipher_size)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tag_size, tag) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, rest, &n) == 1;
  if (!ok) {
    // Decrypted bytes are written before the final call verifies the tag, so on failure they are
    // wiped, not returned.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(ERROR_INVALID_DATA);
  }
  if (description) {
    std::wstring text = utf16le_to_wide(blob + header_size, desc_size);
    *description = std::move(text);
  }
  plain = std::move(out);
  return TRUE_;
}

}  // namespace platform
