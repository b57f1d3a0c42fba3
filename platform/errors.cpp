/*
 * Carries POSIX failures into the Win32 error style. An errno value is translated by a fixed
 * table, stored in a per-thread slot that GetLastError and SetLastError read and write, and can be
 * turned into English text for display. The translation and the text lookup are independent
 * switches that share only the error codes, so a code added to one does not appear in the other by
 * itself.
 */
#include "platform/errors.hpp"

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {
// Each thread has its own slot, starting at ERROR_SUCCESS, so a failure on one thread never
// overwrites the code another is about to read.
thread_local DWORD last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

// Several errno values fold into one code, so the result cannot be turned back: EACCES, EPERM and
// EROFS all come out as ERROR_ACCESS_DENIED.
DWORD win32_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case EISDIR: return ERROR_DIRECTORY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EIO: return ERROR_GEN_FAILURE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ECONNABORTED: case ECONNRESET: return ERROR_CONNECTION_ABORTED;
    case EAGAIN: return ERROR_RETRY;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    // On Linux EOPNOTSUPP has the same value as ENOTSUP, and EWOULDBLOCK the same as EAGAIN, so
    // adding either as a label would be a duplicate case and not compile.
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ESPIPE: return ERROR_SEEK;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENODEV: case ENXIO: return ERROR_DEV_NOT_EXIST;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    // An errno without a row above reads the same as EIO, so a nonzero err never turns into
    // ERROR_SUCCESS.
    default: return ERROR_GEN_FAILURE;
  }
}

// Call it straight after the failing call, since any library call between may change errno. With
// errno at 0 it stores ERROR_SUCCESS, replacing an earlier code.
DWORD set_last_error_from_errno() {
  DWORD e = win32_from_errno(errno);
  SetLastError(e);
  return e;
}

std::wstring error_text(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return L"The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return L"The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return L"The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return L"Access is denied.";
    case ERROR_INVALID_HANDLE: return L"The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return L"Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return L"The data is invalid.";
    case ERROR_NOT_READY: return L"The device is not ready.";
    case ERROR_SHARING_VIOLATION: return L"The process cannot access the file because it is being used by another process.";
    case ERROR_FILE_EXISTS: return L"The file exists.";
    case ERROR_INVALID_PARAMETER: return L"The parameter is incorrect.";
    case ERROR_DISK_FULL: return L"There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER: return L"The data area passed to a system call is too small.";
    case ERROR_ALREADY_EXISTS: return L"Cannot create a file when that file already exists.";
    case ERROR_MORE_DATA: return L"More data is available.";
    case WAIT_TIMEOUT: return L"The wait operation timed out.";
    case ERROR_NO_MORE_ITEMS: return L"No more data is available.";
    case ERROR_KEY_DELETED: return L"Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return L"An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED: return L"The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return L"The specified service does not exist as an installed service.";
    case ERROR_SERVICE_NOT_ACTIVE: return L"The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return L"The service process could not connect to the service controller.";
    case ERROR_TIMEOUT: return L"This operation returned because the timeout period expired.";
    case ERROR_NOT_FOUND: return L"Element not found.";
    case ERROR_CONNECTION_REFUSED: return L"The remote computer refused the network connection.";
    case ERROR_PRIVILEGE_NOT_HELD: return L"A required privilege is not held by the client.";
    case ERROR_LOGON_FAILURE: return L"The user name or password is incorrect.";
    case RPC_S_SERVER_UNAVAILABLE: return L"The RPC server is unavailable.";
    default: break;
  }
  // Codes without a text, ERROR_GEN_FAILURE among them, show their number. The longest case,
  // 4294967295, gives 14 + 10 = 24 characters plus the terminator, well within 48.
  wchar_t buf[48];
  std::swprintf(buf, sizeof buf / sizeof buf[0], L"Unknown error %u", static_cast<unsigned>(error));
  return buf;
}

}  // namespace platform
