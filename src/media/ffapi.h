// Function tables of the media libraries and SDL.
//
// The libraries are never linked: the loader (ffloader.h) opens them at run time and resolves each
// name listed below into the table of its library. Adding a function the code needs is one line in
// the list of its library. Every entry is null while its library is not bound; callers check
// FFLoader().AreLoaded(...) for their set before calling anything.
#pragma once

#include <string>

#include "media/ffheaders.h"

#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

// clang-format off
#define QV_AVCODEC_FUNCTIONS(X) \
  X(avcodec_version) \
  X(avcodec_find_decoder) \
  X(avcodec_find_decoder_by_name) \
  X(avcodec_find_encoder) \
  X(avcodec_find_encoder_by_name) \
  X(avcodec_alloc_context3) \
  X(avcodec_free_context) \
  X(avcodec_get_class) \
  X(avcodec_open2) \
  X(avcodec_parameters_alloc) \
  X(avcodec_parameters_free) \
  X(avcodec_parameters_copy) \
  X(avcodec_parameters_to_context) \
  X(avcodec_parameters_from_context) \
  X(avcodec_send_packet) \
  X(avcodec_receive_frame) \
  X(avcodec_send_frame) \
  X(avcodec_receive_packet) \
  X(avcodec_flush_buffers) \
  X(avcodec_decode_subtitle2) \
  X(avcodec_encode_subtitle) \
  X(avsubtitle_free) \
  X(avcodec_get_name) \
  X(avcodec_descriptor_get) \
  X(avcodec_descriptor_get_by_name) \
  X(avcodec_string) \
  X(avcodec_profile_name) \
  X(av_get_profile_name) \
  X(av_codec_iterate) \
  X(av_codec_is_encoder) \
  X(av_codec_is_decoder) \
  X(av_get_bits_per_sample) \
  X(av_get_exact_bits_per_sample) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(av_packet_ref) \
  X(av_packet_unref) \
  X(av_packet_move_ref) \
  X(av_packet_clone) \
  X(av_packet_rescale_ts) \
  X(av_packet_get_side_data) \
  X(av_new_packet) \
  X(av_bsf_get_by_name) \
  X(av_bsf_iterate) \
  X(av_bsf_alloc) \
  X(av_bsf_init) \
  X(av_bsf_send_packet) \
  X(av_bsf_receive_packet) \
  X(av_bsf_free) \
  X(avcodec_find_best_pix_fmt_of_list)

// Same shape as the avcodec list: a macro taking another macro X and applying it to each name in
// turn, so one list can expand into the table's fields below and into any other per-name code that
// passes its own X. Each name must be an exact library symbol, because it becomes both a field
// name and the operand of decltype(&::name); a misspelled or undeclared name fails to compile.
#define QV_AVDEVICE_FUNCTIONS(X) \
  X(avdevice_version) \
  X(avdevice_register_all)

// Filter graph building, plus the buffer source and buffer sink calls through which frames are
// pushed into a graph and pulled out of it. Each name must be declared by the headers that
// ffheaders.h brings in.
#define QV_AVFILTER_FUNCTIONS(X) \
  X(avfilter_version) \
  X(avfilter_get_by_name) \
  X(avfilter_graph_alloc) \
  X(avfilter_graph_free) \
  X(avfilter_graph_alloc_filter) \
  X(avfilter_graph_create_filter) \
  X(avfilter_graph_parse_ptr) \
  X(avfilter_graph_config) \
  X(avfilter_init_str) \
  X(avfilter_link) \
  X(avfilter_inout_alloc) \
  X(avfilter_inout_free) \
  X(av_buffersrc_add_frame_flags) \
  X(av_buffersrc_parameters_alloc) \
  X(av_buffersrc_parameters_set) \
  X(av_buffersink_get_frame) \
  X(av_buffersink_get_frame_flags) \
  X(av_buffersink_get_w) \
  X(av_buffersink_get_h) \
  X(av_buffersink_get_format) \
  X(av_buffersink_get_time_base) \
  X(av_buffersink_get_sample_aspect_ratio) \
  X(av_buffersink_get_frame_rate) \
  X(av_buffersink_set_frame_size)

// Demuxing, muxing and avio calls. Every line but the last ends in a backslash; a name appended
// after the final entry needs that backslash added, or the list stops early and the lines that
// follow are left as stray code.
#define QV_AVFORMAT_FUNCTIONS(X) \
  X(avformat_version) \
  X(avformat_alloc_context) \
  X(avformat_free_context) \
  X(avformat_get_class) \
  X(avformat_open_input) \
  X(avformat_close_input) \
  X(avformat_find_stream_info) \
  X(av_find_input_format) \
  X(av_find_best_stream) \
  X(av_guess_format) \
  X(av_guess_codec) \
  X(av_guess_frame_rate) \
  X(av_guess_sample_aspect_ratio) \
  X(avformat_alloc_output_context2) \
  X(avformat_new_stream) \
  X(av_disposition_from_string) \
  X(avformat_init_output) \
  X(avformat_write_header) \
  X(av_write_trailer) \
  X(av_interleaved_write_frame) \
  X(av_write_frame) \
  X(av_read_frame) \
  X(av_read_play) \
  X(av_read_pause) \
  X(av_seek_frame) \
  X(avformat_seek_file) \
  X(av_dump_format) \
  X(av_demuxer_iterate) \
  X(av_muxer_iterate) \
  X(av_codec_get_id) \
  X(av_codec_get_tag) \
  X(av_codec_get_tag2) \
  X(avformat_query_codec) \
  X(av_filename_number_test) \
  X(av_sdp_create) \
  X(av_pkt_dump_log2) \
  X(av_stream_get_parser) \
  X(av_stream_get_side_data) \
  X(av_stream_new_side_data) \
  X(avio_alloc_context) \
  X(avio_context_free) \
  X(avio_open2) \
  X(avio_closep) \
  X(avio_size) \
  X(avio_seek) \
  X(avio_flush) \
  X(avio_feof) \
  X(avio_read) \
  X(avio_write) \
  X(avio_enum_protocols) \
  X(avio_find_protocol_name)

// Memory, dictionary, option, frame, image, sample, FIFO and channel layout helpers. A name listed
// twice in one list declares the same field twice in its struct and fails to compile; the same
// name in two different lists is allowed, since each struct is its own scope.
#define QV_AVUTIL_FUNCTIONS(X) \
  X(avutil_version) \
  X(av_log) \
  X(av_vlog) \
  X(av_log_set_callback) \
  X(av_log_default_callback) \
  X(av_log_set_level) \
  X(av_log_get_level) \
  X(av_default_item_name) \
  X(av_malloc) \
  X(av_mallocz) \
  X(av_realloc) \
  X(av_fast_realloc) \
  X(av_free) \
  X(av_freep) \
  X(av_strdup) \
  X(av_strerror) \
  X(av_strlcpy) \
  X(av_strstart) \
  X(av_rescale) \
  X(av_rescale_rnd) \
  X(av_rescale_q) \
  X(av_rescale_q_rnd) \
  X(av_compare_ts) \
  X(av_reduce) \
  X(av_display_rotation_get) \
  X(av_gcd) \
  X(av_d2q) \
  X(av_find_nearest_q_idx) \
  X(av_gettime) \
  X(av_gettime_relative) \
  X(av_dict_get) \
  X(av_dict_set) \
  X(av_dict_set_int) \
  X(av_dict_copy) \
  X(av_dict_count) \
  X(av_dict_free) \
  X(av_opt_find) \
  X(av_opt_find2) \
  X(av_opt_next) \
  X(av_opt_set) \
  X(av_opt_set_int) \
  X(av_opt_set_double) \
  X(av_opt_set_q) \
  X(av_opt_set_bin) \
  X(av_opt_set_dict) \
  X(av_opt_set_dict2) \
  X(av_opt_get) \
  X(av_opt_get_int) \
  X(av_opt_set_defaults) \
  X(av_opt_child_class_iterate) \
  X(av_opt_free) \
  X(av_opt_copy) \
  X(av_frame_alloc) \
  X(av_frame_free) \
  X(av_frame_ref) \
  X(av_frame_unref) \
  X(av_frame_move_ref) \
  X(av_frame_clone) \
  X(av_frame_get_buffer) \
  X(av_frame_make_writable) \
  X(av_frame_copy) \
  X(av_frame_copy_props) \
  X(av_image_alloc) \
  X(av_image_copy) \
  X(av_image_fill_arrays) \
  X(av_image_get_buffer_size) \
  X(av_image_fill_black) \
  X(av_image_check_size) \
  X(av_pix_fmt_desc_get) \
  X(av_get_pix_fmt) \
  X(av_get_pix_fmt_name) \
  X(av_get_pix_fmt_string) \
  X(av_get_sample_fmt_string) \
  X(av_get_sample_fmt) \
  X(av_get_sample_fmt_name) \
  X(av_get_bytes_per_sample) \
  X(av_sample_fmt_is_planar) \
  X(av_get_packed_sample_fmt) \
  X(av_samples_alloc) \
  X(av_samples_get_buffer_size) \
  X(av_samples_copy) \
  X(av_samples_set_silence) \
  X(av_audio_fifo_alloc) \
  X(av_audio_fifo_free) \
  X(av_audio_fifo_write) \
  X(av_audio_fifo_read) \
  X(av_audio_fifo_size) \
  X(av_audio_fifo_drain) \
  X(av_fifo_alloc2) \
  X(av_fifo_freep2) \
  X(av_fifo_write) \
  X(av_fifo_read) \
  X(av_fifo_can_read) \
  X(av_channel_layout_default) \
  X(av_channel_layout_from_mask) \
  X(av_channel_layout_copy) \
  X(av_channel_layout_uninit) \
  X(av_channel_layout_describe) \
  X(av_channel_layout_compare) \
  X(av_channel_layout_index_from_channel) \
  X(av_get_picture_type_char) \
  X(av_get_media_type_string) \
  X(av_parse_video_size) \
  X(av_parse_video_rate) \
  X(av_parse_time) \
  X(av_cpu_count)

// Scaler entries. sws_getContext and sws_getCachedContext are separate fields, each null until
// bound like every other entry.
#define QV_SWSCALE_FUNCTIONS(X) \
  X(swscale_version) \
  X(sws_getContext) \
  X(sws_alloc_context) \
  X(sws_getCachedContext) \
  X(sws_scale) \
  X(sws_freeContext) \
  X(sws_get_class) \
  X(sws_isSupportedInput) \
  X(sws_isSupportedOutput)

// Resampler entries. swr_alloc_set_opts2 is the form that takes AVChannelLayout values, the same
// type that the av_channel_layout_* entries of avutil work on.
#define QV_SWRESAMPLE_FUNCTIONS(X) \
  X(swresample_version) \
  X(swr_alloc) \
  X(swr_alloc_set_opts2) \
  X(swr_init) \
  X(swr_is_initialized) \
  X(swr_free) \
  X(swr_convert) \
  X(swr_set_compensation) \
  X(swr_get_delay) \
  X(swr_get_out_samples) \
  X(swr_set_matrix) \
  X(swr_next_pts) \
  X(swr_get_class)

// SDL's own functions, declared by SDL2/SDL.h. SDL_MAIN_HANDLED is defined before that include so
// that SDL does not replace the program's main.
#define QV_SDL_FUNCTIONS(X) \
  X(SDL_Init) \
  X(SDL_SetHint) \
  X(SDL_InitSubSystem) \
  X(SDL_QuitSubSystem) \
  X(SDL_Quit) \
  X(SDL_GetError) \
  X(SDL_GetCurrentAudioDriver) \
  X(SDL_OpenAudioDevice) \
  X(SDL_CloseAudioDevice) \
  X(SDL_PauseAudioDevice) \
  X(SDL_LockAudioDevice) \
  X(SDL_UnlockAudioDevice) \
  X(SDL_MixAudioFormat) \
  X(SDL_AddTimer) \
  X(SDL_RemoveTimer) \
  X(SDL_GetTicks) \
  X(SDL_Delay) \
  X(SDL_RegisterEvents) \
  X(SDL_WaitEvent) \
  X(SDL_WaitEventTimeout) \
  X(SDL_PushEvent) \
  X(SDL_PollEvent) \
  X(SDL_EventState) \
  X(SDL_CreateMutex) \
  X(SDL_LockMutex) \
  X(SDL_UnlockMutex) \
  X(SDL_DestroyMutex) \
  X(SDL_CreateCond) \
  X(SDL_DestroyCond) \
  X(SDL_CondSignal) \
  X(SDL_CondBroadcast) \
  X(SDL_CondWait) \
  X(SDL_CondWaitTimeout) \
  X(SDL_CreateThread) \
  X(SDL_WaitThread)
// clang-format on

namespace ff {

// Turns one name into a field whose type is a pointer to that function, taken from its
// declaration. For avcodec_open2 it yields decltype(&::avcodec_open2) avcodec_open2 = nullptr, a
// field of type int (*)(AVCodecContext*, const AVCodec*, AVDictionary**). The leading :: reaches
// the global function even though a member of the same name is being declared. A call through the
// field keeps the library's exact signature, so a wrong argument type is a compile error.
#define QV_FN_FIELD(name) decltype(&::name) name = nullptr;
// Each struct holds the fields of one library's list, each initialised to nullptr, so a table that
// was never filled holds only nulls rather than garbage.
struct AVCodecTable { QV_AVCODEC_FUNCTIONS(QV_FN_FIELD) };
struct AVDeviceTable { QV_AVDEVICE_FUNCTIONS(QV_FN_FIELD) };
struct AVFilterTable { QV_AVFILTER_FUNCTIONS(QV_FN_FIELD) };
struct AVFormatTable { QV_AVFORMAT_FUNCTIONS(QV_FN_FIELD) };
struct AVUtilTable { QV_AVUTIL_FUNCTIONS(QV_FN_FIELD) };
struct SwScaleTable { QV_SWSCALE_FUNCTIONS(QV_FN_FIELD) };
struct SwResampleTable { QV_SWRESAMPLE_FUNCTIONS(QV_FN_FIELD) };
struct SDLTable { QV_SDL_FUNCTIONS(QV_FN_FIELD) };
#undef QV_FN_FIELD

// One table per library, process-wide. Written only by the loader on the main thread while the
// library is bound or unbound; read from any thread afterwards.
extern AVCodecTable avcodec;
// Declared extern, so every file that includes this header refers to the same single instance of
// each table, defined once elsewhere in the program.
extern AVDeviceTable avdevice;
extern AVFilterTable avfilter;
extern AVFormatTable avformat;
extern AVUtilTable avutil;
extern SwScaleTable swscale;
extern SwResampleTable swresample;
extern SDLTable sdl;

// The library's text for an error code ("No such file or directory", ...). Needs avutil bound;
// without it the number is given.
std::string errorText(int code);

}  // namespace ff
