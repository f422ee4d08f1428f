#ifndef VOSTRAKVX_ERRORCODE_HPP
#define VOSTRAKVX_ERRORCODE_HPP

namespace VostraKVX {
// Result of every engine operation that can fail; 0 is success.
enum ErrorCode : int {
    ERROR_NONE                = 0,
    ERROR_OUT_OF_MEMORY       = 1,
    ERROR_NOT_SUPPORTED       = 2,
    ERROR_COMPUTE_SIZE        = 3,
    // A constant operator's command has no execution to fold it with.
    ERROR_NO_EXECUTION        = 4,
    ERROR_INVALID_VALUE       = 5,
    ERROR_INPUT_DATA          = 10,
    ERROR_CALLBACK_STOP       = 11,
    ERROR_FILE_REMOVE         = 31,
    ERROR_FILE_CLOSE          = 33,
    ERROR_FILE_RESIZE         = 34,
    ERROR_FILE_SEEK           = 35,
    ERROR_FILE_INVALID        = 36,
    ERROR_FILE_UNMAP          = 37,
};
} // namespace VostraKVX

#endif
