/* The public header compiled as plain C and linked against the library:
 * an application needs nothing else. Exit code 0 when the library answers. */
#include "jov_clhs.h"

#include <stdio.h>

int main(void) {
    int32_t major = 0, minor = 0, patch = -1, build = 0;
    void *handle = &major;
    JOV_OpenStruct open_block = {0};
    QVR_CLHS_TRANSFERPAR transfer = {QVR_CLHS_DATAFORMAT_12P_16, 1};
    QVR_GetVersion(&major, &minor, &patch, &build);
    if (major != 1 || minor != 14 || patch != 0 || build != 294) {
        printf("version %d.%d.%d.%d\n", major, minor, patch, build);
        return 1;
    }
    open_block.config_file_name = "camera.cfg";
    /* No grabber on this machine: camera 0 is not connected. */
    if (Open_Cam_Ext(0 | QVR_JOV_CL_CONFIG_NAME, &handle, &open_block) !=
            QVR_ERROR_DRIVER_NODRIVER ||
        handle != NULL) {
        printf("Open_Cam_Ext answered otherwise\n");
        return 2;
    }
    if (Get_CLHS_dc() == NULL || Get_Camera_Error() != QVR_NOERROR) {
        printf("no device-control object\n");
        return 3;
    }
    (void)transfer;
    return 0;
}
