/* jov_clhs: camera interface library for Camera Link HS frame grabbers.
 *
 * The exported functions, the open block, the DataFormat values and the
 * error words an application sees. Plain C; an application needs nothing
 * else of this project to use the library. Every function returns an error
 * word (0 = success) unless its comment says otherwise.
 */
#ifndef JOV_CLHS_H
#define JOV_CLHS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open block of Open_Cam_Ext (64 bytes). The library reads only the
 * configuration file name, and only with QVR_JOV_CL_CONFIG_NAME. */
typedef struct JOV_OpenStruct {
    const char* open_name;        /* the interface's name, for libraries that take one */
    const char* config_file_name; /* read with QVR_JOV_CL_CONFIG_NAME */
    uint8_t reserved1[24];
    uint32_t OpenStructVal;
    uint8_t reserved2[20];
} JOV_OpenStruct;

/* Bits of the mode half (bits 8-31) of Open_Cam_Ext's first argument. */
#define QVR_JOV_CL_CONFIG_NAME 0x00004000u

/* transferpar: DataFormat, then Transmit (Get/Set_Transfer_Parameters). */
typedef struct QVR_CLHS_TRANSFERPAR {
    uint32_t DataFormat;
    uint32_t Transmit;
} QVR_CLHS_TRANSFERPAR;

#define QVR_CLHS_DATAFORMAT_1x16 0x000u
#define QVR_CLHS_DATAFORMAT_1x8 0x001u
#define QVR_CLHS_DATAFORMAT_8_16 0x002u
#define QVR_CLHS_DATAFORMAT_10P 0x100u
#define QVR_CLHS_DATAFORMAT_12P 0x101u
#define QVR_CLHS_DATAFORMAT_14P 0x102u
#define QVR_CLHS_DATAFORMAT_10P_16 0x200u
#define QVR_CLHS_DATAFORMAT_12P_16 0x201u
#define QVR_CLHS_DATAFORMAT_14P_16 0x202u

/* Buffer flag of Set_Image_Buffer's mode word. */
#define QVR_JOV_CL_SYNCH_CANCEL 0x20u

#ifndef JOV_CLHS_NO_ERROR_WORDS
/* Error words. */
#define QVR_NOERROR 0x00000000u
#define QVR_ERROR_DRIVER_NOTINIT 0x80332001u
#define QVR_ERROR_DRIVER_NODRIVER 0x80332006u
#define QVR_ERROR_DRIVER_IOFAILURE 0x80332007u
#define QVR_ERROR_DRIVER_CHECKSUMERROR 0x80332008u
#define QVR_ERROR_DRIVER_NOBUFFER_PENDING 0x80332009u
#define QVR_ERROR_DRIVER_DEVICEBUSY 0x8033200Bu
#define QVR_ERROR_DRIVER_DATAERROR 0x8033200Cu
#define QVR_ERROR_DRIVER_BUFFER_CANCELLED 0x80332010u
#define QVR_ERROR_DRIVER_DEVICE_NOT_AVAILABLE 0x80332015u
#define QVR_ERROR_DRIVER_BUFFER_OVERRUN 0x80332018u
#define QVR_ERROR_DRIVER_SYSERROR 0x80332020u
#define QVR_ERROR_DRIVER_BUFFER_DMASIZE 0x80332028u
#define QVR_ERROR_DRIVER_ACQUIRE_RUNNING 0x80332032u
#define QVR_ERROR_DRIVER_BUFFER_PENDING 0x80332033u
#define QVR_ERROR_CLHS_WRONGVALUE 0xA0332001u
#define QVR_ERROR_CLHS_NOT_ALLOWED 0xA0332002u
#define QVR_ERROR_CLHS_NOMEMORY 0xA0332003u
#define QVR_ERROR_CLHS_NOT_INITIALIZED 0xA0332007u
#endif

/* Opening and closing. number_and_mode: bits 0-7 camera number (0-63),
 * bits 8-31 mode. *handle: 0 asks for a new handle. */
uint32_t Open_Cam(uint32_t number_and_mode, void** handle);
uint32_t Close_Cam(void** handle);
uint32_t Check_Device_Availability(uint32_t number);
uint32_t Open_Cam_Ext(uint32_t number_and_mode, void** handle, void* open_block);
uint32_t Get_Generation_Count(void* handle, uint32_t* count);

/* Command telegrams: the library writes the telegram's checksum. */
uint32_t Control_Command(void* handle, void* telegram, uint32_t size_in, void* answer,
                         uint32_t size_out);
uint32_t Set_Timeouts(void* handle, const uint32_t* timeouts, uint32_t size);
/* The camera error code of the last error answer in this process (no error word). */
uint32_t Get_Camera_Error(void);

/* Writes 1, 14, 0, 294 through the pointers that are not null. */
void QVR_GetVersion(int32_t* major, int32_t* minor, int32_t* patch, int32_t* build);

/* Images. The event of Set_Image_Buffer is an eventfd(2) descriptor passed as
 * (void *)(intptr_t)fd; any other descriptor is refused. The library reads it
 * empty when the buffer is queued and makes it readable (writes 1) when the
 * buffer is done, after writing *status. */
uint32_t Get_Image_Queued(void* handle, uint32_t timeout_ms, uint32_t mode, uint32_t first,
                          uint32_t last, uint32_t unused, void* buffer, uint32_t length);
uint32_t Set_Image_Buffer(void* handle, void* event, uint32_t mode, uint32_t first, uint32_t last,
                          uint32_t unused, void* buffer, uint32_t length, uint32_t* status);
uint32_t Cancel_Images(void* handle);
uint32_t Get_Pending_Buffer(void* handle, int32_t* count);
uint32_t Set_Image_Parameters(void* handle, const void* parameters, uint32_t size);

/* Transfer parameters: a QVR_CLHS_TRANSFERPAR of size bytes. */
uint32_t Get_Transfer_Parameters(void* handle, void* buffer, uint32_t size);
uint32_t Set_Transfer_Parameters(void* handle, const void* buffer, uint32_t size);

/* The process's device-control object (a C++ Cqvr_clhs_dc); it belongs to
 * the library. No error word. */
void* Get_CLHS_dc(void);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(JOV_OpenStruct) == 64, "open block is 64 bytes");
static_assert(offsetof(JOV_OpenStruct, OpenStructVal) == 40, "OpenStructVal at byte 40");
static_assert(offsetof(JOV_OpenStruct, config_file_name) == 8, "file name at byte 8");
#else
_Static_assert(sizeof(JOV_OpenStruct) == 64, "open block is 64 bytes");
_Static_assert(offsetof(JOV_OpenStruct, OpenStructVal) == 40, "OpenStructVal at byte 40");
_Static_assert(offsetof(JOV_OpenStruct, config_file_name) == 8, "file name at byte 8");
#endif

#endif /* JOV_CLHS_H */
