// The part of Avisynth's C interface that the Avisynth input uses, declared here: the library is
// not part of this system and is loaded by name when the input opens ("libavisynth.so").
#ifndef VESK_INPUT_AVS_H
#define VESK_INPUT_AVS_H

#include <cstdint>

extern "C" {

typedef struct AVS_Clip AVS_Clip;
typedef struct AVS_ScriptEnvironment AVS_ScriptEnvironment;

// A typed value: 's' string, 'b' boolean, 'c' clip, 'i' integer, 'f' float, 'a' array,
// 'e' error (its text in string), 'v' void.
typedef struct AVS_Value
{
    short type;
    short array_size;
    union
    {
        void *clip;
        char boolean;
        int integer;
        float floating_pt;
        const char *string;
        const struct AVS_Value *array;
    } d;
} AVS_Value;

typedef struct AVS_VideoInfo
{
    int width, height;
    unsigned fps_numerator, fps_denominator;
    int num_frames;
    int pixel_type;
    int audio_samples_per_second;
    int sample_type;
    int64_t num_audio_samples;
    int nchannels;
    int image_type;
} AVS_VideoInfo;

typedef struct AVS_VideoFrameBuffer
{
    uint8_t *data;
    int data_size;
    volatile long sequence_number;
    volatile long refcount;
} AVS_VideoFrameBuffer;

typedef struct AVS_VideoFrame
{
    volatile long refcount;
    AVS_VideoFrameBuffer *vfb;
    int offset, pitch, row_size, height, offsetU, offsetV, pitchUV;
} AVS_VideoFrame;

typedef const char *(*avs_clip_get_error_func)(AVS_Clip *);
typedef AVS_ScriptEnvironment *(*avs_create_script_environment_func)(int version);
typedef void (*avs_delete_script_environment_func)(AVS_ScriptEnvironment *);
typedef AVS_VideoFrame *(*avs_get_frame_func)(AVS_Clip *, int n);
typedef const AVS_VideoInfo *(*avs_get_video_info_func)(AVS_Clip *);
typedef int (*avs_function_exists_func)(AVS_ScriptEnvironment *, const char *name);
typedef AVS_Value (*avs_invoke_func)(AVS_ScriptEnvironment *, const char *name, AVS_Value args, const char **arg_names);
typedef void (*avs_release_clip_func)(AVS_Clip *);
typedef void (*avs_release_value_func)(AVS_Value);
typedef void (*avs_release_video_frame_func)(AVS_VideoFrame *);
typedef AVS_Clip *(*avs_take_clip_func)(AVS_Value, AVS_ScriptEnvironment *);

}  // extern "C"

// Pixel types (all bits set), image-type bits and plane ids of the interface.
constexpr int VESK_AVS_CS_BGR24 = 0x50000001;
constexpr int VESK_AVS_CS_BGR32 = 0x50000002;
constexpr int VESK_AVS_CS_YUY2 = 0x60000004;
constexpr int VESK_AVS_CS_PLANAR_MASK = (int)0xF0070707;  // the planar kinds below, compared after masking
constexpr int VESK_AVS_CS_YV12 = (int)0xA0000000;
constexpr int VESK_AVS_CS_YV16 = (int)0xA0000300;
constexpr int VESK_AVS_CS_YV411 = (int)0xA0000301;
constexpr int VESK_AVS_CS_YV24 = (int)0xA0000303;
constexpr int VESK_AVS_CS_Y8 = (int)0xE0000000;
constexpr int VESK_AVS_IT_TFF = 2;
constexpr int VESK_AVS_IT_FIELDBASED = 4;
constexpr int VESK_AVS_PLANAR_Y = 1, VESK_AVS_PLANAR_U = 2, VESK_AVS_PLANAR_V = 4;

#endif
