/*
 * Maps errno values to Win32 error numbers through one switch; LastWin32Error applies it to the
 * calling thread's current errno.
 */
#include "platform/base/win32_error.h"

#include <cerrno>

namespace platform {

uint32_t Win32FromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    // Several errno values share one Win32 number: permission errors, a read-only file system and,
    // below, EISDIR all give access denied; ENOSPC and EDQUOT both give disk full.
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EIO: return kErrorWriteFault;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    // EEXIST gives kErrorAlreadyExists (183), not kErrorFileExists.
    case EEXIST: return kErrorAlreadyExists;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EISDIR: return kErrorAccessDenied;
    case ETIMEDOUT: return kErrorTimeout;
    case ENOTSUP: return kErrorNotSupported;
    case ECANCELED: return kErrorCancelled;
    default: return 31;  // ERROR_GEN_FAILURE
  }
}

uint32_t LastWin32Error() { return Win32FromErrno(errno); }

}  // namespace platform
