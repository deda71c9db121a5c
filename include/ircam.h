/* ircam.h - public C interface of the ircam infrared camera library.
 *
 * The library operates Ethernet infrared cameras with a 640 x 512 sensor.
 * The flat functions drive one camera, the default camera, and take no
 * handle; the handle API at the end opens further cameras beside it.
 *
 * Frames reach the host through FrameCallback on the library's delivery
 * thread, turned a quarter turn clockwise (512 columns x 640 rows of 16-bit
 * gray values, row-major) into the buffer given to OpenDevice.
 *
 * Usable from C and C++. On Windows the functions are __cdecl and exported
 * from the DLL; on other systems they are plain C functions.
 */
#ifndef IRCAM_H
#define IRCAM_H

#include <stddef.h>
#include <stdint.h>

/* IRCAM_API: a host defines nothing and gets the functions from the shared
 * library (imported from the DLL on Windows); IRCAM_STATIC declares them
 * for a program that links the library's code itself. IRCAM_BUILDING_LIBRARY
 * is defined only while the library's own objects are compiled: it exports
 * the functions, and nothing else depends on it. */
#if defined(_WIN32)
#  define IRCAM_CALL __cdecl
#  if defined(IRCAM_BUILDING_LIBRARY)
#    define IRCAM_API __declspec(dllexport)
#  elif defined(IRCAM_STATIC)
#    define IRCAM_API
#  else
#    define IRCAM_API __declspec(dllimport)
#  endif
#else
#  define IRCAM_CALL
#  if defined(IRCAM_BUILDING_LIBRARY)
#    define IRCAM_API __attribute__((visibility("default")))
#  else
#    define IRCAM_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Frame geometry as the host receives it (the rotated frame). */
#define IRCAM_ROTATED_WIDTH 512
#define IRCAM_ROTATED_HEIGHT 640
#define IRCAM_ROTATED_PIXELS (IRCAM_ROTATED_WIDTH * IRCAM_ROTATED_HEIGHT)

/* Called once for every delivered frame, on the library's delivery thread,
 * with the context given to OpenDevice. When OpenDevice received a frame
 * buffer, the buffer holds the whole rotated frame for the duration of the
 * call; the next frame overwrites it only after the call has returned.
 * While the callback runs no further frame is delivered; frames handed over
 * meanwhile merge into one. The callback may call the temperature
 * conversions and CloseDevice (which then does not wait for its own thread). */
typedef void(IRCAM_CALL* FrameCallback)(void* context);

/* Camera parameter block of the calibration-set file read last: 116 bytes,
 * no padding. Temperatures in degrees Celsius; the calibration polynomial
 * P(x) = c0 + c1 x + c2 x^2 + c3 x^3 + c4 x^4 of x = T - ReferenceTemperature
 * gives a gray level. */
#pragma pack(push, 1)
typedef struct CameraParams {
    double Coefficients[5];      /* offset   0: c0 .. c4, constant term first */
    uint8_t Reserved40[40];      /* offset  40: carried as read               */
    double ReferenceTemperature; /* offset  80: T0                            */
    uint8_t Reserved88[10];      /* offset  88: carried as read               */
    uint8_t Reserved98;          /* offset  98: carried as read               */
    uint8_t Reserved99[9];       /* offset  99: carried as read               */
    double TemperatureOffset;    /* offset 108: added by GetTemperature       */
} CameraParams;
#pragma pack(pop)

#if defined(__cplusplus)
#  define IRCAM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define IRCAM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else /* C before C11: an array of negative size fails to compile */
#  define IRCAM_CONCAT_(a, b) a##b
#  define IRCAM_CONCAT(a, b) IRCAM_CONCAT_(a, b)
#  define IRCAM_STATIC_ASSERT(cond, msg) typedef char IRCAM_CONCAT(ircam_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif
IRCAM_STATIC_ASSERT(sizeof(CameraParams) == 116, "CameraParams is 116 bytes");
IRCAM_STATIC_ASSERT(offsetof(CameraParams, ReferenceTemperature) == 80, "T0 at offset 80");
IRCAM_STATIC_ASSERT(offsetof(CameraParams, Reserved98) == 98, "byte 98");
IRCAM_STATIC_ASSERT(offsetof(CameraParams, TemperatureOffset) == 108, "offset at 108");

/* ---- Device session ---------------------------------------------------- */

/* Opens the device session: loads the calibration for 24.0 degrees, binds
 * UDP port 6351, starts the receiver and delivery threads and sends the
 * camera its start command. frameBuffer (may be null) must hold
 * IRCAM_ROTATED_PIXELS values. Returns 1 when the session runs (also when
 * one was already open), 0 when it could not be started (network start-up,
 * socket or thread failure); then nothing runs. */
IRCAM_API int32_t IRCAM_CALL OpenDevice(void* context, int32_t reserved, FrameCallback callback,
                                        uint16_t* frameBuffer);

/* Stops the session: waits up to 1000 ms for the delivery thread, pauses
 * 300 ms and closes the socket. Returns 0 when a socket was closed, -1
 * otherwise. */
IRCAM_API int32_t IRCAM_CALL CloseDevice(void);

/* ---- Camera control and settings --------------------------------------- */

/* Focus command: type 0, 1 or 2 sends it and returns the tone's result
 * (non-zero on success; 0 when the command could not be sent). Any other
 * type is returned unchanged and nothing is sent. */
IRCAM_API int32_t IRCAM_CALL AutoFocus(int32_t type);
/* Sets the camera's dotted-decimal IPv4 address for the next OpenDevice.
 * At most 99 characters are kept; null is ignored. */
IRCAM_API void IRCAM_CALL PutCameraIPAddress(const char* address);
/* Copies the camera number (at most 9 characters and a zero) into buffer,
 * which has room for 10 bytes; null is ignored. */
IRCAM_API void IRCAM_CALL GetCameraNo(char* buffer);
/* The live, process-wide parameter block (same address on every call). */
IRCAM_API CameraParams* IRCAM_CALL GetCameraParameter(void);
IRCAM_API int32_t IRCAM_CALL SetFrameSpeed(int32_t value);      /* returns value     */
IRCAM_API int32_t IRCAM_CALL SetImageFilter(int32_t value);     /* returns value     */
IRCAM_API int32_t IRCAM_CALL ControlScaleLadder(int32_t value); /* returns value + 1 */

/* ---- Calibration data --------------------------------------------------- */

/* D and E of the current calibration set. */
IRCAM_API void IRCAM_CALL GetDAndE(double* d, double* e);
/* Selects the calibration for an ambient temperature (5.0 to 40.0 degrees).
 * While the device runs the temperature is only recorded and applied by the
 * next SetDatCompensateMode. */
IRCAM_API void IRCAM_CALL ChangeTheDatFile(float ambient);
/* Applies the ambient temperature recorded last while the device ran. */
IRCAM_API void IRCAM_CALL SetDatCompensateMode(int32_t mode);
/* Replaces D and writes it into the calibration-set file loaded last.
 * Returns 1 on success, -1 when there is no such file or it cannot be
 * written, 0 when writing or closing it failed. */
IRCAM_API int32_t IRCAM_CALL SetSlope(double slope);
/* Environment value 0, 1 or 2 of adjtmp.dat; returns 1, or 0 for any other
 * index (out untouched). */
IRCAM_API int32_t IRCAM_CALL GetEntironmentTemperature(float* out, int32_t index);

/* ---- Lens-cap calibration ----------------------------------------------- */

/* Prompts the user to cover the lens and, once the prompt is dismissed,
 * calibrates over the following 60 frames. Only while the device runs. */
IRCAM_API void IRCAM_CALL BeginHandJiaoYan(void);
/* 1 once a lens-cap calibration has finished and its message is dismissed. */
IRCAM_API int32_t IRCAM_CALL IsHandJiaoYanOk(void);
/* Stores the low 8 bits of type and returns them. */
IRCAM_API int32_t IRCAM_CALL SetJiaoYanType(int32_t type);
IRCAM_API int32_t IRCAM_CALL GetJiaoYanType(void);
/* Has no effect. */
IRCAM_API void IRCAM_CALL BeginAutoJiaoYan(void);

/* ---- Temperature measurement -------------------------------------------- */

/* Temperature in degrees Celsius of a gray value, with the room temperature
 * set by SetShiWen (24.0 by default) and roomGray as the reference pair. */
IRCAM_API float IRCAM_CALL GetTemperature(uint16_t gray, uint16_t roomGray);
/* Gray value that a temperature produces, with the reference pair given. */
IRCAM_API uint16_t IRCAM_CALL GetGrayValueByTemperature(float temperature, float roomTemperature,
                                                        uint16_t roomGray);
/* Sets the room temperature used by GetTemperature; returns roomGray. */
IRCAM_API uint16_t IRCAM_CALL SetShiWen(float roomTemperature, uint16_t roomGray);

/* ---- Extensions ---------------------------------------------------------
 * The functions below are additions of this library for hosts on systems
 * without the Windows user interface, and for diagnostics. */

/* Receives every message the library would show as a modal message box:
 * text and caption as code-page-936 bytes, style as the MessageBoxA uType
 * value (IRCAM_MB_OK, IRCAM_MB_ICONWARNING). Runs on the thread that shows
 * the message (a host thread, or the delivery thread for the completion of
 * a lens-cap calibration); the library waits until it returns, which
 * stands for the user dismissing the box. */
typedef void(IRCAM_CALL* MessageCallback)(const char* text, const char* caption, unsigned int style);
#define IRCAM_MB_OK 0x00u
#define IRCAM_MB_ICONWARNING 0x30u

/* Installs handler; null restores the default (MessageBoxA on Windows;
 * elsewhere caption and text converted to UTF-8 on standard error). */
IRCAM_API void IRCAM_CALL SetMessageHandler(MessageCallback handler);

/* Converts count gray values to temperatures, each exactly as
 * GetTemperature(grays[i], roomGray) would, from one consistent parameter
 * block. Returns count, or -1 when a pointer is null, count is negative or
 * the two arrays overlap. */
IRCAM_API int32_t IRCAM_CALL GetTemperatureMap(const uint16_t* grays, float* temperatures, int32_t count,
                                               uint16_t roomGray);

/* Counters of the current (or last) device session's stream. The struct
 * may grow at its end: pass sizeof your struct. */
typedef struct IrcamStreamStats {
    uint64_t datagramsReceived;    /* every datagram the socket delivered              */
    uint64_t ignoredForeignSource; /* not from the camera's address                     */
    uint64_t ignoredNotFrame;      /* kind, code or tag bytes not those of a frame      */
    uint64_t ignoredBadLength;     /* frame datagram shorter than 40,974 bytes          */
    uint64_t ignoredBadSegment;    /* segment index above 15                            */
    uint64_t framesCompleted;      /* frames that arrived whole                         */
    uint64_t framesDropped;        /* frames lost to a missing, repeated or late segment */
    uint64_t framesHandedOver;     /* every other completed frame, to the delivery thread */
    uint64_t framesDelivered;      /* frames the delivery thread finished (callback made) */
    uint64_t handOversMerged;      /* hand-overs replaced before the delivery took them */
    uint64_t lastLatencyNs;        /* last datagram of a frame to its callback          */
    int32_t receiveBufferBytes;    /* socket receive buffer the system granted          */
    int32_t sessionOpen;           /* 1 while the session runs                          */
    uint64_t datagramsDroppedBySystem; /* dropped by the system while the socket's receive
                                          buffer was full (Linux; always 0 on Windows)      */
} IrcamStreamStats;

/* Copies min(size, sizeof(IrcamStreamStats)) bytes of the counters into
 * stats; returns the number of bytes copied, or -1 when stats is null or
 * size is negative. All zero before the first OpenDevice. */
IRCAM_API int32_t IRCAM_CALL GetStreamStatistics(IrcamStreamStats* stats, int32_t size);

/* Where the current calibration set came from. */
#define IRCAM_CALIBRATION_NONE 0         /* nothing loaded yet                           */
#define IRCAM_CALIBRATION_FILE 1         /* one numbered file, loaded as it is           */
#define IRCAM_CALIBRATION_INTERPOLATED 2 /* between two numbered files (or beyond them)  */
#define IRCAM_CALIBRATION_DEFAULT_FILE 3 /* one file for no particular temperature       */
#define IRCAM_CALIBRATION_NAME_SIZE 260  /* a file name with its terminator              */

/* The calibration in use. Plain 4-byte fields and character arrays, the
 * same layout on 32-bit and 64-bit hosts; the struct may grow at its end. */
typedef struct IrcamCalibrationStatus {
    int32_t source;             /* IRCAM_CALIBRATION_NONE, _FILE, _INTERPOLATED, _DEFAULT_FILE   */
    float ambientTemperature;   /* the ambient temperature the last selection was for; 0 before */
    int32_t fileCount;          /* names in fileName: 0, 1, or 2 (lower, upper) when interpolated */
    float fileTemperature[2];   /* the temperature each file is for (0 for the default file)     */
    char cameraNo[12];          /* camera number of the file read last, zero-terminated          */
    char fileName[2][IRCAM_CALIBRATION_NAME_SIZE]; /* names without their folder, zero-terminated */
} IrcamCalibrationStatus;
IRCAM_STATIC_ASSERT(sizeof(IrcamCalibrationStatus) == 552, "IrcamCalibrationStatus is 552 bytes");
IRCAM_STATIC_ASSERT(offsetof(IrcamCalibrationStatus, fileTemperature) == 12, "fileTemperature at 12");
IRCAM_STATIC_ASSERT(offsetof(IrcamCalibrationStatus, cameraNo) == 20, "cameraNo at 20");
IRCAM_STATIC_ASSERT(offsetof(IrcamCalibrationStatus, fileName) == 32, "fileName at 32");

/* Copies min(size, sizeof(IrcamCalibrationStatus)) bytes of the status of
 * the calibration into status; returns the number of bytes copied, or -1
 * when status is null or size is negative. */
IRCAM_API int32_t IRCAM_CALL GetCalibrationStatus(IrcamCalibrationStatus* status, int32_t size);

/* ---- Several cameras: the handle API ------------------------------------
 * Every camera is an object with its own calibration folder, calibration,
 * parameter block, room temperature, lens-cap calibration, stream, counters
 * and delivery thread; all of them share UDP port 6351, whose datagrams go
 * to the open camera with their source address. The flat functions above
 * drive the default camera (IrcamDefaultCamera).
 *
 * Every function may be called from any thread, concurrently for different
 * cameras; for one camera the flat API's rules hold (open, close, selection
 * and command calls from one thread at a time). */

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

/* Opaque: a handle is a value the library gave (IrcamOpen, IrcamDefaultCamera),
 * not an address to read; pass it back only. The handle of a closed camera
 * never comes to name another camera: every function refuses it with
 * IRCAM_E_HANDLE (or its bad-handle value) for good. */
typedef struct IrcamCamera IrcamCamera;

typedef struct IrcamRegionStatistics IrcamRegionStatistics; /* below, with the regions */

typedef struct IrcamFrame {
    int32_t size;           /* sizeof(IrcamFrame) as the library fills it; may grow at its end */
    int32_t width, height;  /* 512, 640: the turned frame                                      */
    const uint16_t* pixels; /* corrected, turned; valid only during the callback               */
    uint64_t frameNumber;   /* counts the frames the receiver completed: gaps show drops       */
    uint64_t timestampNs;   /* monotonic time the frame's last datagram arrived                */
    /* The statistics of the camera's regions (IrcamSetRegions) over this
     * frame, in the order they were set; regionCount 0 and null when none
     * are set. Valid only during the callback. */
    int32_t regionCount;
    /* Entry i is at (const char*)regionStatistics + i * regionStatistics[0].size:
     * every entry is the library's struct, of the size its size field
     * gives. A host built with a smaller struct steps by that size and reads
     * its own prefix of each entry. */
    const IrcamRegionStatistics* regionStatistics;
    int32_t roomGray;       /* the room reference the statistics used                          */
    /* Each alarm rule's state (IRCAM_ALARM_NORMAL ...) after this frame, in
     * the order the rules were set; 0 and null when none are set. */
    int32_t alarmCount;
    const int32_t* alarmStates;
    /* The measurement set (IrcamSetMeasurement) whose regions and rules
     * gave regionStatistics and alarmStates: both always come from the
     * same set. 0 while the camera has never had one set. */
    uint32_t measurementSet;
} IrcamFrame;

/* Called on the camera's own delivery thread for every delivered frame. The
 * frame and its pixels are the library's and valid only until it returns.
 * The callback may call the camera's conversions and IrcamClose of its own
 * camera (which then does not wait for its own thread). */
typedef void(IRCAM_CALL* IrcamFrameCallback)(IrcamCamera* camera, const IrcamFrame* frame, void* context);

typedef struct IrcamAlarmEvent IrcamAlarmEvent; /* below, with the alarms */
/* Called on the camera's delivery thread for every change of an alarm
 * rule's state and for the stream's own events, before that frame's frame
 * callback. The event is the library's, valid only until it returns. */
typedef void(IRCAM_CALL* IrcamAlarmCallback)(IrcamCamera* camera, const IrcamAlarmEvent* event, void* context);

typedef void(IRCAM_CALL* IrcamMessageCallback)(IrcamCamera* camera, const char* text, const char* caption,
                                               unsigned int style, void* context);

/* A host built when the struct ended at context, or at streamTimeoutMs,
 * passes that smaller size and gets the defaults of the fields after it;
 * any other size below the whole struct's gives IRCAM_E_SIZE. */
typedef struct IrcamCameraOptions {
    int32_t size;                  /* sizeof(IrcamCameraOptions); the struct may grow at its end      */
    const char* address;           /* the camera's dotted-decimal IPv4 address                        */
    const char* calibrationFolder; /* its calibration-set files and adjtmp.dat; null: the library's folder */
    IrcamFrameCallback callback;   /* may be null */
    void* context;
    IrcamAlarmCallback alarmCallback; /* may be null */
    void* alarmContext;
    /* No frame for this long while the stream is open raises
     * IRCAM_EVENT_STREAM_LOST (and the next frame IRCAM_EVENT_STREAM_BACK);
     * 0: 2000 ms; 100 to 3600000, else IrcamOpen gives IRCAM_E_RANGE. */
    int32_t streamTimeoutMs;
    /* The camera's own messages (IrcamSetMessageHandler describes the
     * callback): every message about this camera, from the open's first on,
     * goes to messageCallback(camera, text, caption, style, messageContext)
     * on the thread that shows it, and to no other handler. null: the
     * camera's messages take the process-wide route of
     * IrcamSetMessageHandler. Once IrcamClose of the camera (or an open that
     * failed) has returned no call of the callback begins, and messages
     * about the closed camera take the process-wide route. A call running
     * on another thread then is waited for as the delivery thread is, at
     * most 1 s (a message the user has not dismissed may outlast the close:
     * keep messageContext until such a call has returned); from within the
     * callback the close does not wait for it. */
    IrcamMessageCallback messageCallback;
    void* messageContext;
} IrcamCameraOptions;

/* Opens a camera: reads adjtmp.dat and lists the calibration-set files of
 * its folder, selects the calibration for 24.0 degrees, joins the shared UDP
 * port 6351 (bound by the first camera that opens, the default camera's
 * OpenDevice included), starts the camera's delivery thread and sends it the
 * start command. A folder that does not exist opens the camera without
 * calibration (its status says so, and a message says why). The camera's
 * handle is valid from before its first message and its first frame: a
 * message handler and the frame callback called during the open may use it
 * (and close the camera: the open then returns IRCAM_OK with the closed
 * handle). An open that fails closes the camera again; its handle is then
 * invalid, as after IrcamClose. */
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

/* Messages with the camera they are about (null when about none), each
 * modal: the library goes on once the handler returns (the user dismissed
 * it). A camera opened with a messageCallback (IrcamCameraOptions) gets its
 * own messages there. When this handler is installed it receives every
 * other message, the default camera's too; otherwise SetMessageHandler's
 * handler or the platform's box shows it, as before. null uninstalls it. */
IRCAM_API void IRCAM_CALL IrcamSetMessageHandler(IrcamMessageCallback handler, void* context);
/* The meaning in English of a text of the library's messages, for a host
 * to show beside it: text is a message's text or caption, the code-page-936
 * bytes as a message handler received them. A static string; null for null
 * and for any text that is not one of this library's (the empty caption
 * included). */
IRCAM_API const char* IRCAM_CALL IrcamMessageEnglish(const char* text);

/* ---- Object temperatures -------------------------------------------------
 * A camera's object parameters: what IrcamGetTemperature and
 * IrcamGetTemperatureMap of that camera (the default camera's too) apply.
 * The camera's gray value mixes the object's signal with the surroundings'
 * reflected in it and the air's; with S(T) the gray value the calibration
 * polynomial gives for T at the conversion's room reference,
 *     S_object = (S - (1 - e) t S(reflected) - (1 - t) S(atmosphere)) / (e t),
 * and the result is the temperature of S_object (NaN where none gives it).
 * With the defaults (e = 1, t = 1) the results are the flat GetTemperature's
 * bit for bit; the flat functions never apply object parameters. */
typedef struct IrcamObjectParameters {
    float emissivity;             /* 0.01 to 1; 1 by default                              */
    float reflectedTemperature;   /* reflected apparent temperature, degrees C; 24 by default */
    float atmosphereTemperature;  /* degrees C; 24 by default                             */
    float atmosphereTransmission; /* 0.01 to 1; 1 by default                              */
} IrcamObjectParameters;
IRCAM_STATIC_ASSERT(sizeof(IrcamObjectParameters) == 16, "IrcamObjectParameters is 16 bytes");
/* 0, or a negative IRCAM_E_* result: IRCAM_E_ARGUMENT for a null camera or
 * parameters, IRCAM_E_SIZE when size is smaller than the struct, IRCAM_E_RANGE
 * for a value outside its range (temperatures: -273.15 to 3000; not a number
 * is outside every range), which leaves the parameters as they were. Values
 * are never clamped. */
IRCAM_API int32_t IRCAM_CALL IrcamSetObjectParameters(IrcamCamera* camera, const IrcamObjectParameters* p,
                                                      int32_t size);
IRCAM_API int32_t IRCAM_CALL IrcamGetObjectParameters(IrcamCamera* camera, IrcamObjectParameters* p, int32_t size);

/* ---- Measurement regions -------------------------------------------------
 * A region is a set of pixels of a turned frame (width 512, height 640: x
 * 0..511 to the right, y 0..639 down, pixel centres at whole numbers). The
 * pixels a region holds, exactly:
 * - a point: the pixel nearest to it, halves rounding up (floor(v + 0.5));
 * - a line: the digital line between its rounded ends (as a point rounds),
 *   both ends included, one pixel per step along the longer axis: with n =
 *   max(|dx|, |dy|) steps, step i (0..n) moves i along the longer axis and
 *   floor((2 i d + n) / (2 n)) along the other (d that axis's difference;
 *   n = 0 is the one pixel);
 * - a rectangle: every pixel whose centre lies within both corners' x range
 *   and y range, edges included;
 * - an ellipse: every pixel centre (x, y) with ((x - cx) / a)^2 +
 *   ((y - cy) / b)^2 <= 1 in double, the centre and half-axes from the
 *   rectangle of points[0] and points[1] (cx = (x0 + x1) / 2, a = |x1 - x0|
 *   / 2); a zero half-axis gives the line between the two points;
 * - a polygon: every pixel centre inside by the even-odd rule or on an
 *   edge, in double: inside where an odd number of edges (xi, yi)-(xj, yj)
 *   with (yi > y) != (yj > y) have x < xi + (y - yi) (xj - xi) / (yj - yi);
 *   on an edge where (xj - xi) (y - yi) - (yj - yi) (x - xi) == 0 and the
 *   centre lies within the edge's bounding box.
 * Parts outside the frame are left out; a region wholly outside holds no
 * pixel. Coordinates are finite and within -100000 to 100000. */
typedef struct IrcamPoint {
    float x, y;
} IrcamPoint;
#define IRCAM_REGION_POINT 0     /* points[0]                              */
#define IRCAM_REGION_LINE 1      /* points[0] to points[1]                 */
#define IRCAM_REGION_RECTANGLE 2 /* opposite corners points[0], points[1]  */
#define IRCAM_REGION_ELLIPSE 3   /* inscribed in that rectangle            */
#define IRCAM_REGION_POLYGON 4   /* points[0 .. pointCount-1], 3 to 64     */
#define IRCAM_REGION_MAX_POINTS 64
#define IRCAM_MAX_REGIONS 64 /* a camera holds at most this many, and as many rules */
#define IRCAM_REGION_COORDINATE_LIMIT 100000.0f
typedef struct IrcamRegion {
    int32_t size;       /* sizeof(IrcamRegion) */
    int32_t shape;      /* IRCAM_REGION_*      */
    int32_t pointCount; /* 1 for a point, 2 for a line, rectangle or ellipse, 3 to 64 for a polygon */
    IrcamPoint points[IRCAM_REGION_MAX_POINTS];
    int32_t useObjectParameters; /* 0: the camera's object parameters; 1: those below; others refused */
    IrcamObjectParameters objectParameters;
} IrcamRegion;
struct IrcamRegionStatistics {
    int32_t size;       /* sizeof(IrcamRegionStatistics) as the library fills it */
    int32_t pixelCount; /* pixels of the region inside the frame with a temperature */
    /* Degrees Celsius; the deviation is the population's. Mean and deviation
     * are summed in double. NaN when pixelCount is 0. */
    float minimum, maximum, mean, standardDeviation;
    /* The first such pixel in row order (y, then x) where tied; -1 when
     * pixelCount is 0. */
    int32_t minimumX, minimumY, maximumX, maximumY;
    int32_t noTemperatureCount; /* pixels of the region inside the frame without a temperature (NaN) */
};
/* Statistics of each region over one turned frame of width x height pixels
 * (1 to 4096 each), with the camera's conversion (its block, room
 * temperature and object parameters, or the region's own parameters) and
 * the room reference roomGray. 0, or a negative IRCAM_E_* (nothing written
 * then): IRCAM_E_ARGUMENT for null pointers (regions and statistics may be
 * null for count 0), a count outside 0..64, a bad shape, point count or
 * useObjectParameters, or a coordinate that is not finite; IRCAM_E_SIZE
 * for a region's size smaller than the struct; IRCAM_E_RANGE for a width
 * or height outside 1..4096, a coordinate beyond the limit or object
 * parameters out of range. Each statistics entry's size is set by the
 * library. statistics is an array of exactly the IrcamRegionStatistics
 * this header declares, count entries of sizeof(IrcamRegionStatistics)
 * bytes: a later library whose struct grows keeps writing this size here
 * and gives a new function for larger entries. */
IRCAM_API int32_t IRCAM_CALL IrcamMeasureRegions(IrcamCamera* camera, const uint16_t* pixels, int32_t width,
                                                 int32_t height, uint16_t roomGray, const IrcamRegion* regions,
                                                 int32_t count, IrcamRegionStatistics* statistics);
/* The pixels region holds in a frame of width x height: mask[y * width + x]
 * is 1 for each, 0 for the others. The number of pixels, or a negative
 * IRCAM_E_* as IrcamMeasureRegions gives for the region. */
IRCAM_API int32_t IRCAM_CALL IrcamRegionMask(const IrcamRegion* region, int32_t width, int32_t height, uint8_t* mask);
/* The camera's regions (0 to 64; count 0 removes them): their statistics
 * then come with every delivered frame, computed on the delivery thread
 * before the callback, equal bit for bit to IrcamMeasureRegions of the same
 * pixels and room reference. Refused as IrcamMeasureRegions refuses a
 * region, and with IRCAM_E_ARGUMENT while an alarm rule names a region
 * beyond count; nothing changes then. Also while frames flow. The
 * rules and their states stay; the regions and the rules in force make a
 * new measurement set (IrcamSetMeasurement). */
IRCAM_API int32_t IRCAM_CALL IrcamSetRegions(IrcamCamera* camera, const IrcamRegion* regions, int32_t count);
/* The room reference of the delivered statistics: roomGray 0..65535, or -1
 * (the default) for the gray value of the camera's room temperature through
 * its calibration polynomial, P(room - T0) rounded into 0..65535 (0 where
 * not finite), worked out for each frame. IRCAM_E_RANGE otherwise. */
IRCAM_API int32_t IRCAM_CALL IrcamSetRegionRoomGray(IrcamCamera* camera, int32_t roomGray);

/* ---- Alarms -----------------------------------------------------------------
 * A rule watches a quantity of a region (its maximum, minimum or mean): the
 * quantity itself, its difference from the same quantity of another region
 * (region minus otherRegion), or its rise in degrees per second over a
 * window. The rule's state follows its value v frame by frame:
 * - above: the alarm level holds while v > alarmLevel, or, once in alarm,
 *   while v > alarmLevel - hysteresis; the pre-alarm level likewise (below:
 *   v < level, and v < level + hysteresis once in it). The target state is
 *   alarm where the alarm level holds, else pre-alarm where that level
 *   holds, else normal. A NaN pre-alarm level means none.
 * - A target other than the state must hold delaySeconds (by the frames'
 *   timestamps) before the state changes, both ways; 0 changes at once.
 * - A frame whose value is not a number (a region without pixels) changes
 *   nothing; lost frames neither trip nor clear anything by themselves.
 * - The rise is (v - v0) / (t - t0) against the oldest sample kept within
 *   the window; a sample is kept at most every window / 64 seconds, and the
 *   rise has no value until a kept sample is at least half a window old. */
#define IRCAM_QUANTITY_MAXIMUM 0
#define IRCAM_QUANTITY_MINIMUM 1
#define IRCAM_QUANTITY_MEAN 2
#define IRCAM_ALARM_LEVEL 0      /* the quantity of region                         */
#define IRCAM_ALARM_DIFFERENCE 1 /* the quantity of region minus that of otherRegion */
#define IRCAM_ALARM_RISE 2       /* the quantity's rise per second over windowSeconds */
#define IRCAM_ALARM_ABOVE 0
#define IRCAM_ALARM_BELOW 1
#define IRCAM_ALARM_NORMAL 0
#define IRCAM_ALARM_PRE_ALARM 1
#define IRCAM_ALARM_ALARM 2
typedef struct IrcamAlarmRule {
    int32_t size;        /* sizeof(IrcamAlarmRule) */
    int32_t kind;        /* IRCAM_ALARM_LEVEL, _DIFFERENCE or _RISE */
    int32_t quantity;    /* IRCAM_QUANTITY_* */
    int32_t region;      /* index into the camera's regions */
    int32_t otherRegion; /* IRCAM_ALARM_DIFFERENCE: the region subtracted; otherwise ignored */
    int32_t condition;   /* IRCAM_ALARM_ABOVE or IRCAM_ALARM_BELOW */
    float preAlarmLevel; /* degrees C (a rise: degrees per second); NaN: no pre-alarm; short of the alarm level */
    float alarmLevel;
    float hysteresis;    /* degrees (per second for a rise), 0 or more */
    float delaySeconds;  /* 0 to 86400 */
    float windowSeconds; /* IRCAM_ALARM_RISE: 0.1 to 3600; otherwise ignored */
} IrcamAlarmRule;
#define IRCAM_EVENT_STATE 0       /* a rule's state changed                            */
#define IRCAM_EVENT_STREAM_LOST 1 /* no frame for the stream's timeout (rule -1)      */
#define IRCAM_EVENT_STREAM_BACK 2 /* the first frame after a loss (rule -1)           */
struct IrcamAlarmEvent {
    int32_t size;          /* sizeof(IrcamAlarmEvent) as the library fills it */
    int32_t kind;          /* IRCAM_EVENT_* */
    int32_t rule;          /* index of the rule; -1 for the stream's events */
    int32_t state;         /* the new state (stream events: IRCAM_ALARM_ALARM lost, _NORMAL back) */
    int32_t previousState;
    float value;           /* the rule's value at the change; NaN for the stream's events */
    uint64_t frameNumber;  /* the frame that changed it (the last frame before a loss; 0: none yet) */
    uint64_t timestampNs;  /* that frame's timestamp; a loss: when it was noticed */
    /* The camera's measurement set whose rule changed (the stream's events:
     * the set in force then); 0 from IrcamAlarmSetEvaluate. */
    uint32_t measurementSet;
};
/* The camera's alarm rules (0 to 64; count 0 removes them), all states
 * normal again. IRCAM_E_ARGUMENT for a null pointer with a count, a count
 * outside 0..64, a kind, quantity or condition not listed, a region index
 * that is not one of the camera's regions; IRCAM_E_SIZE for a rule's size
 * smaller than the struct; IRCAM_E_RANGE for a level that is not finite,
 * a pre-alarm level beyond the alarm level, or a hysteresis, delay or
 * window outside its range. Nothing changes then. The regions stay; they
 * and the new rules make a new measurement set (IrcamSetMeasurement). */
IRCAM_API int32_t IRCAM_CALL IrcamSetAlarmRules(IrcamCamera* camera, const IrcamAlarmRule* rules, int32_t count);
/* ---- Measurement sets
 * A camera's regions and rules together are its measurement set, numbered:
 * 0 before any is set, one more for every successful IrcamSetMeasurement,
 * IrcamSetRegions or IrcamSetAlarmRules (refusals number nothing). Every
 * frame and alarm event carries the number of the set it was measured
 * with; the delivery takes a set's regions and rules together, so a frame
 * never pairs one set's statistics with another's alarm states.
 *
 * IrcamSetMeasurement replaces the regions and the rules at once, all rule
 * states normal again, also while frames flow: the rules are checked
 * against these regions, and it refuses what IrcamSetRegions and
 * IrcamSetAlarmRules refuse (the regions first, then the rules); nothing
 * changes then. On success *setNumber (may be null) receives the new set's
 * number. */
IRCAM_API int32_t IRCAM_CALL IrcamSetMeasurement(IrcamCamera* camera, const IrcamRegion* regions,
                                                 int32_t regionCount, const IrcamAlarmRule* rules,
                                                 int32_t ruleCount, uint32_t* setNumber);
/* The rules' states now into states[0 .. capacity-1] (states may be null
 * with capacity 0); the number of rules, or a negative IRCAM_E_*. */
IRCAM_API int32_t IRCAM_CALL IrcamGetAlarmStates(IrcamCamera* camera, int32_t* states, int32_t capacity);

/* The same evaluation without a camera, for frames from anywhere (a
 * recording): rules checked as IrcamSetAlarmRules checks them against
 * regionCount regions (0 to 64); IRCAM_E_ARGUMENT also for a null set
 * pointer, and *set is null after any failure. */
typedef struct IrcamAlarmSet IrcamAlarmSet;
IRCAM_API int32_t IRCAM_CALL IrcamAlarmSetCreate(const IrcamAlarmRule* rules, int32_t count, int32_t regionCount,
                                                 IrcamAlarmSet** set);
/* Evaluates one frame's statistics (regionCount entries, in the regions'
 * order): writes at most capacity events and returns how many changes the
 * frame made (more than capacity: the rest are lost), or a negative IRCAM_E_*
 * (IRCAM_E_ARGUMENT, the set unchanged, for null pointers with a count or a
 * capacity, a negative capacity, fewer entries than the set's regions or
 * more than 64). statistics entries are read with the stride of the
 * IrcamRegionStatistics this header declares, and events is an array of
 * exactly the IrcamAlarmEvent it declares: a later library whose structs
 * grow keeps these sizes here and gives a new function for larger entries. */
IRCAM_API int32_t IRCAM_CALL IrcamAlarmSetEvaluate(IrcamAlarmSet* set, uint64_t frameNumber, uint64_t timestampNs,
                                                   const IrcamRegionStatistics* statistics, int32_t regionCount,
                                                   IrcamAlarmEvent* events, int32_t capacity);
IRCAM_API int32_t IRCAM_CALL IrcamAlarmSetStates(IrcamAlarmSet* set, int32_t* states, int32_t capacity);
IRCAM_API void IRCAM_CALL IrcamAlarmSetDestroy(IrcamAlarmSet* set);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* IRCAM_H */
