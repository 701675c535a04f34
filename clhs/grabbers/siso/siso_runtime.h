// The Silicon Software frame grabber runtime as this library uses it: the
// entry points of "fglib5" (board, applet, DMA memory, acquisition, trigger)
// and "siso_genicam" (Camera Link HS links and the camera's GenCP register
// space), with the parameter and selector numbers the back-end passes.
//
// Written by us from what the back-end calls, not from the vendor's headers;
// the back-end (clhs/grabbers/siso) and the simulated runtime
// (sim/runtimes/siso) both include it, so the two cannot drift apart.
//
// Conventions of this declaration:
// - Handles are opaque: an Fg_Struct per opened board and process, a dma_mem
//   per allocated DMA buffer ring, an SgcBoardHandle per initialised GenICam
//   board.
// - Calls that return int return 0 (FG_OK, SGC_OK) on success and a
//   negative runtime code on failure; the back-end logs the code.
// - Parameters set or read "with type" FG_PARAM_TYPE_UINT32 pass a pointer to
//   a 32-bit unsigned value; board properties of type SGC_PROPERTY_TYPE_UINT
//   likewise. FG_TRANSFER_LEN (Fg_getParameterEx) is a 64-bit unsigned value.
// - A DMA index in fglib5 and a port number in siso_genicam are both the
//   grabber port index.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Fg_Struct Fg_Struct;
typedef struct dma_mem dma_mem;
typedef struct SgcBoardHandle SgcBoardHandle;

// Image numbers, buffer counts and the results of the image calls.
typedef int64_t frameindex_t;

enum {
    FG_OK = 0,
    SGC_OK = 0,
};

// Parameter types of the "WithType" calls.
enum {
    SGC_PROPERTY_TYPE_UINT = 1, // board properties (siso_genicam)
    FG_PARAM_TYPE_UINT32 = 2,   // applet parameters (fglib5)
};

// Applet parameters.
enum {
    FG_WIDTH = 100,
    FG_HEIGHT = 200,
    FG_TIMEOUT = 600,
    FG_FORMAT = 700,
    FG_NR_OF_DMAS = 3050,
    FG_TRANSFER_LEN = 5210,
    FG_TRIGGERCAMERA_OUT_SELECT = 200338,
    FG_CLHS_TRIGGER_PULSE_MESSAGE = 200401,
    FG_TRIGGERSTATE = 300201,
    FG_FILLLEVEL = 110086,
    FG_OVERFLOW = 110087,
};

// Values of FG_FORMAT that change the unit of FG_WIDTH (else bytes).
enum {
    FG_FORMAT_WIDTH_16 = 1, // FG_WIDTH counts 16-bit units
    FG_FORMAT_WIDTH_64 = 50 // FG_WIDTH counts 64-bit units
};

// FG_TRIGGERSTATE.
enum {
    TS_ACTIVE = 0,
    TS_ASYNC_STOP = 1,
};

// FG_CLHS_TRIGGER_PULSE_MESSAGE.
enum {
    FG_PULSE_IMMEDIATE = 1,
    FG_PULSE_WIDTH = 23,
};

// FG_TRIGGERCAMERA_OUT_SELECT: the trigger source sent to the camera; add 1
// for the second input (GPI_1).
enum {
    BYPASS_GPI_0 = 10,
    NOT_BYPASS_GPI_0 = 20,
    BYPASS_FRONT_GPI_0 = 30,
    NOT_BYPASS_FRONT_GPI_0 = 40,
};

// Fg_getSystemInformation selector: the board's serial number as decimal text.
enum { INFO_BOARDSERIALNO = 1012 };

// Fg_getImageEx selector: the next image after the last one returned; its
// result when no image came within the wait.
enum { SEL_NEXT_IMAGE = 220 };
enum { FG_TIMEOUT_ERR = -2011 };

// Fg_setStatusEx: give one image back (data = its number), or every image
// of the ring (data = the number of buffers).
enum {
    FG_UNBLOCK = 512,
    FG_UNBLOCK_ALL = 544,
};

// Fg_AcquireEx flag (a delivered buffer stays blocked until it is given
// back) and its image count for an endless acquisition; Fg_stopAcquireEx flag.
enum {
    ACQ_BLOCK = 2,
    STOP_ASYNC = 0,
};
#define GRAB_INFINITE ((frameindex_t)-1)

// Sgc_initBoardEx flag: force a physical-layer reset of every link.
enum { SGC_INIT_FLAG_FORCE_PHY_RESET = 1 };

// Board properties (per port) and the link states of "CLHSLinkState".
#define SGC_PROP_LINK_DETECTION "CLHSLinkDetectionEnable"
#define SGC_PROP_LINK_STATE "CLHSLinkState"
enum {
    SGC_PLS_UNDEFINED = 0,
    SGC_PLS_CONNECTED = 1,
    SGC_PLS_DISCONNECTED = 2,
    SGC_PLS_CONNECTING = 3,
};

// ---------------------------------------------------------------------------
// fglib5 entry points.

typedef Fg_Struct* (*Fg_Init_t)(const char* applet, unsigned int board);
typedef Fg_Struct* (*Fg_InitEx_t)(const char* applet, unsigned int board, int is_slave);
typedef int (*Fg_FreeGrabber_t)(Fg_Struct* fg);
typedef int (*Fg_getSystemInformation_t)(Fg_Struct* fg, int selector, int property, int board,
                                         void* buffer, unsigned int* size);
typedef int (*Fg_findApplet_t)(unsigned int board, char* path, size_t size);
typedef const char* (*Fg_getSWVersion_t)(void);
typedef int (*Fg_getParameter_t)(Fg_Struct* fg, int parameter, void* value, unsigned int dma);
typedef int (*Fg_getParameterWithType_t)(Fg_Struct* fg, int parameter, void* value,
                                         unsigned int dma, int type);
typedef int (*Fg_setParameter_t)(Fg_Struct* fg, int parameter, const void* value, unsigned int dma);
typedef int (*Fg_setParameterWithType_t)(Fg_Struct* fg, int parameter, const void* value,
                                         unsigned int dma, int type);
typedef int (*Fg_getParameterIdByName_t)(Fg_Struct* fg, const char* name);
typedef int (*Fg_getParameterProperty_t)(Fg_Struct* fg, int parameter, int property, void* buffer,
                                         int* size);
typedef dma_mem* (*Fg_AllocMemEx_t)(Fg_Struct* fg, size_t size, frameindex_t count);
typedef int (*Fg_FreeMemEx_t)(Fg_Struct* fg, dma_mem* memory);
typedef int (*Fg_getParameterEx_t)(Fg_Struct* fg, int parameter, void* value, unsigned int dma,
                                   dma_mem* memory, frameindex_t image);
typedef void* (*Fg_getImagePtrEx_t)(Fg_Struct* fg, frameindex_t image, unsigned int dma,
                                    dma_mem* memory);
typedef int (*Fg_AcquireEx_t)(Fg_Struct* fg, unsigned int dma, frameindex_t count, int flag,
                              dma_mem* memory);
typedef int (*Fg_stopAcquireEx_t)(Fg_Struct* fg, unsigned int dma, dma_mem* memory, int flag);
typedef frameindex_t (*Fg_setStatusEx_t)(Fg_Struct* fg, int parameter, frameindex_t data,
                                         unsigned int dma, dma_mem* memory);
typedef frameindex_t (*Fg_getImageEx_t)(Fg_Struct* fg, int selector, frameindex_t image,
                                        unsigned int dma, unsigned int timeout_s, dma_mem* memory);
typedef frameindex_t (*Fg_getStatusEx_t)(Fg_Struct* fg, int parameter, frameindex_t data,
                                         unsigned int dma, dma_mem* memory);

// ---------------------------------------------------------------------------
// siso_genicam entry points.

typedef int (*Sgc_initBoard_t)(Fg_Struct* fg, int flags, SgcBoardHandle** board);
typedef int (*Sgc_initBoardEx_t)(Fg_Struct* fg, unsigned int flags, SgcBoardHandle** board,
                                 unsigned int port_mask, unsigned int slave);
typedef int (*Sgc_freeBoard_t)(SgcBoardHandle* board);
typedef int (*Sgc_getBoardPropertyWithType_t)(SgcBoardHandle* board, const char* name, void* value,
                                              unsigned int type, unsigned int port);
typedef int (*Sgc_setBoardPropertyWithType_t)(SgcBoardHandle* board, const char* name,
                                              const void* value, unsigned int type,
                                              unsigned int port);
typedef int (*Sgc_DirectRegisterWriteMem64_t)(SgcBoardHandle* board, unsigned int port,
                                              uint64_t address, const void* buffer,
                                              unsigned int length);
// *length: bytes asked for in, bytes received out.
typedef int (*Sgc_DirectRegisterReadMem64_t)(SgcBoardHandle* board, unsigned int port,
                                             uint64_t address, void* buffer, unsigned int* length);

#ifdef __cplusplus
}
#endif
