// handle_api.h - the library's interface for several cameras in one process,
// as the element uses it. Stands in for the declarations include/ircam.h
// gains with the handle API; empty once that header has them.
#ifndef IRCAM_GST_HANDLE_API_H
#define IRCAM_GST_HANDLE_API_H

#include "ircam.h"

#if !defined(IRCAM_OK)
#if defined(__cplusplus)
extern "C" {
#endif

/* Results of the handle API: 0 for success, a negative IRCAM_E_* otherwise. */
#define IRCAM_OK 0
#define IRCAM_E_ARGUMENT (-1)       /* a null pointer or an argument of the wrong form         */
#define IRCAM_E_SIZE (-2)           /* a struct size smaller than the fields the call needs     */
#define IRCAM_E_ADDRESS (-3)        /* not a dotted-decimal IPv4 address                        */
#define IRCAM_E_ADDRESS_IN_USE (-4) /* an open camera already has this address                 */
#define IRCAM_E_PORT_TAKEN (-5)     /* UDP port 6351 is held by another socket (another process) */
#define IRCAM_E_NETWORK (-6)        /* the network could not be started, or the socket failed   */
#define IRCAM_E_RESOURCES (-7)      /* out of memory or threads                                 */
#define IRCAM_E_HANDLE (-8)         /* not an open camera: closed, never opened, or the default camera where it is not open */
#define IRCAM_E_RANGE (-9)          /* a value outside its documented range                     */
#define IRCAM_E_NO_CALIBRATION (-10)/* no calibration-set file is loaded (or none to write)     */
#define IRCAM_E_IO (-11)            /* a file could not be read or written                      */
#define IRCAM_E_SEND (-12)          /* the command could not be sent                            */
#define IRCAM_E_BUSY (-13)          /* a lens-cap calibration is already under way              */
#define IRCAM_E_NOT_OPEN (-14)      /* the default camera's session is not open (OpenDevice)     */

typedef struct IrcamCamera IrcamCamera; /* opaque */

typedef struct IrcamFrame {
    int32_t size;           /* sizeof(IrcamFrame) as the library fills it; may grow at its end */
    int32_t width, height;  /* 512, 640: the turned frame                                      */
    const uint16_t* pixels; /* corrected, turned; valid only during the callback               */
    uint64_t frameNumber;   /* counts the frames the receiver completed: gaps show drops       */
    uint64_t timestampNs;   /* monotonic time the frame's last datagram arrived                */
} IrcamFrame;

/* Called on the camera's own delivery thread for every delivered frame. The
 * frame and its pixels are the library's and valid only until it returns.
 * The callback may call the camera's conversions and IrcamClose of its own
 * camera (which then does not wait for its own thread). */
typedef void(IRCAM_CALL* IrcamFrameCallback)(IrcamCamera* camera, const IrcamFrame* frame, void* context);

typedef struct IrcamCameraOptions {
    int32_t size;                  /* sizeof(IrcamCameraOptions); the struct may grow at its end      */
    const char* address;           /* the camera's dotted-decimal IPv4 address                        */
    const char* calibrationFolder; /* its calibration-set files and adjtmp.dat; null: the library's folder */
    IrcamFrameCallback callback;   /* may be null */
    void* context;
} IrcamCameraOptions;

/* Opens a camera: reads adjtmp.dat and lists the calibration-set files of
 * its folder, selects the calibration for 24.0 degrees, joins the shared UDP
 * port 6351 (bound by the first camera that opens, the default camera's
 * OpenDevice included), starts the camera's delivery thread and sends it the
 * start command. A folder that does not exist opens the camera without
 * calibration (its status says so, and a message says why). */
IRCAM_API int32_t IRCAM_CALL IrcamOpen(const IrcamCameraOptions* options, IrcamCamera** camera);
/* Stops the camera's stream and frees it; the handle is invalid afterwards
 * (a second close gives IRCAM_E_HANDLE). The default camera is closed by
 * CloseDevice only: IrcamClose refuses it with IRCAM_E_ARGUMENT. */
IRCAM_API int32_t IRCAM_CALL IrcamClose(IrcamCamera* camera);
/* The flat API's camera: exists from load to unload; opened by OpenDevice. */
IRCAM_API IrcamCamera* IRCAM_CALL IrcamDefaultCamera(void);
/* A short English text for a result (never null; "unknown result" for others). */
IRCAM_API const char* IRCAM_CALL IrcamResultText(int32_t result);
/* The library's version, "MAJOR.MINOR.PATCH". */
IRCAM_API const char* IRCAM_CALL IrcamLibraryVersion(void);

/* Counters of this camera's stream (size convention of GetStreamStatistics:
 * the number of bytes copied, or a negative result). */
IRCAM_API int32_t IRCAM_CALL IrcamGetStreamStatistics(IrcamCamera* camera, IrcamStreamStats* stats, int32_t size);
/* Datagrams on the shared port from an address no open camera has. */
IRCAM_API uint64_t IRCAM_CALL IrcamUnroutedDatagrams(void);
/* The calibration in use by this camera (size convention as above). */
IRCAM_API int32_t IRCAM_CALL IrcamGetCalibrationStatus(IrcamCamera* camera, IrcamCalibrationStatus* status, int32_t size);

/* Conversions with the camera's parameter block, its room temperature and
 * its object parameters (once those exist; with the neutral defaults the
 * results equal the flat GetTemperature/GetTemperatureMap bit for bit).
 * IrcamGetTemperatureMap: count, or a negative result. IrcamGetTemperature:
 * NaN for a bad handle. */
IRCAM_API int32_t IRCAM_CALL IrcamGetTemperatureMap(IrcamCamera* camera, const uint16_t* grays, float* temperatures,
                                                    int32_t count, uint16_t roomGray);
IRCAM_API float IRCAM_CALL IrcamGetTemperature(IrcamCamera* camera, uint16_t gray, uint16_t roomGray);
/* GetGrayValueByTemperature with the camera's parameter block; 0 for a bad handle. */
IRCAM_API uint16_t IRCAM_CALL IrcamGetGrayValueByTemperature(IrcamCamera* camera, float temperature,
                                                             float roomTemperature, uint16_t roomGray);
/* SetShiWen for this camera: the room temperature its conversions use. */
IRCAM_API int32_t IRCAM_CALL IrcamSetRoomTemperature(IrcamCamera* camera, float roomTemperature);
IRCAM_API int32_t IRCAM_CALL IrcamGetRoomTemperature(IrcamCamera* camera, float* roomTemperature);

/* Selects and applies the calibration for an ambient temperature (5.0 to
 * 40.0, else IRCAM_E_RANGE), also while frames flow. */
IRCAM_API int32_t IRCAM_CALL IrcamSelectAmbient(IrcamCamera* camera, float ambient);
/* The camera number (at most 9 characters) into buffer; IRCAM_E_SIZE when
 * size < 10. */
IRCAM_API int32_t IRCAM_CALL IrcamGetCameraNumber(IrcamCamera* camera, char* buffer, int32_t size);
/* A copy of the camera's parameter block (size convention as above). */
IRCAM_API int32_t IRCAM_CALL IrcamGetCameraParameters(IrcamCamera* camera, CameraParams* params, int32_t size);
IRCAM_API int32_t IRCAM_CALL IrcamGetDAndE(IrcamCamera* camera, double* d, double* e);
/* SetSlope for this camera's file loaded last: 0, IRCAM_E_NO_CALIBRATION or IRCAM_E_IO. */
IRCAM_API int32_t IRCAM_CALL IrcamSetSlope(IrcamCamera* camera, double slope);
/* Environment value 0, 1 or 2 of the camera's adjtmp.dat (IRCAM_E_RANGE for another index). */
IRCAM_API int32_t IRCAM_CALL IrcamGetEnvironmentTemperature(IrcamCamera* camera, int32_t index, float* value);
/* Focus command type 0, 1 or 2 (IRCAM_E_RANGE otherwise; IRCAM_E_SEND when not sent). */
IRCAM_API int32_t IRCAM_CALL IrcamAutoFocus(IrcamCamera* camera, int32_t type);

/* Lens-cap calibration of this camera: begin prompts through the message
 * route (the camera is named there) and calibrates over the following frames;
 * IrcamIsLensCapDone gives 1 once finished and its message dismissed, 0
 * before, or a negative result. */
IRCAM_API int32_t IRCAM_CALL IrcamBeginLensCap(IrcamCamera* camera);
IRCAM_API int32_t IRCAM_CALL IrcamIsLensCapDone(IrcamCamera* camera);
IRCAM_API int32_t IRCAM_CALL IrcamSetLensCapType(IrcamCamera* camera, int32_t type);
IRCAM_API int32_t IRCAM_CALL IrcamGetLensCapType(IrcamCamera* camera, int32_t* type);

/* Messages with the camera they are about (null when about none). When this
 * handler is installed it receives every message, the default camera's too;
 * otherwise SetMessageHandler's handler or the platform's box shows it, as
 * before. null uninstalls it. */
typedef void(IRCAM_CALL* IrcamMessageCallback)(IrcamCamera* camera, const char* text, const char* caption,
                                               unsigned int style, void* context);
IRCAM_API void IRCAM_CALL IrcamSetMessageHandler(IrcamMessageCallback handler, void* context);

#if defined(__cplusplus)
} /* extern "C" */
#endif
#endif

#endif  // IRCAM_GST_HANDLE_API_H
