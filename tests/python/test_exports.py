"""Each built module exports its core functions under their C names, and only
its own copy of a shared family is bound inside it."""

import importlib
import subprocess

import pytest

# module -> core names it must export (a sample from each family it carries)
EXPORTS = {
    "agc": ["agc_create", "agc_destroy", "agc_reset", "agc_steps", "agc_settling_samples",
            "agc_set_telemetry", "agc_get_applied_gain_db", "agc_state_bytes", "agc_get_state",
            "agc_set_state", "qv_tlm_create", "qv_tlm_probe", "qv_tlm_read", "qv_tlm_demux",
            "qv_tlm_stats"],
    "ddc": ["ddc_create", "ddc_create_matched", "ddc_destroy", "ddc_execute", "ddc_execute_ctrl",
            "ddc_execute_ctrl_push_tap2", "ddc_execute_max_out", "ddc_run", "ddc_set_state",
            "ddcr_create", "ddcr_create_matched", "ddcr_execute", "ddcr_execute_ctrl_push_tap2",
            "ddcr_execute_ctrl_max_out", "ddcr_run", "ddcr_get_state", "RateConverter_create",
            "lo_create", "lo_sin_lut", "hbdecim_r2c_create", "resamp_create", "agc_create",
            "qv_tlm_create"],
    "_runtime": ["qv_tlm_create", "qv_interrupt", "qv_resume", "qv_interrupted",
                 "qv_interrupt_on_signal", "qv_restore_signal", "qv_interrupt_guard_create",
                 "qv_interrupt_guard_state_adopt"],
    "snr": ["snr_data_aided_db", "snr_m2m4_db", "snr_data_aided_db_series",
            "snr_m2m4_db_series"],
    "detection": ["marcum_q", "qv_lgamma", "det_threshold", "det_pd", "det_dwell", "det_snr",
                  "det_threshold_noncoherent", "det_q_inv", "det_dwell_gauss",
                  "det_threshold_gauss", "det_ema_alpha", "det_verify_count", "det_verify_delay",
                  "det_threshold_f", "det_pd_noncoherent", "det_n_noncoh", "det_threshold_power",
                  "det_pd_power", "det_dwell_power", "det_snr_power", "det_pfa_cell",
                  "det_cn0_to_snr", "det_snr_to_cn0", "det_pd_cfar", "lockdet_create",
                  "lockdet_init", "lockdet_configure", "lockdet_reset", "lockdet_destroy",
                  "lockdet_steps", "lockdet_state_bytes", "lockdet_get_state",
                  "lockdet_set_state", "syncword_create", "syncword_destroy", "syncword_find",
                  "syncword_pfa", "syncword_max_errors_for"],
    "delay": ["delay_create", "delay_destroy", "delay_reset", "delay_push", "delay_write",
              "delay_ptr_max_out", "delay_ptr", "delay_push_ptr_max_out", "delay_push_ptr",
              "delay_num_taps", "delay_capacity", "delay_state_bytes", "delay_get_state",
              "delay_set_state"],
    "coding": ["rs_code_valid", "rs_init", "rs_generator", "rs_encode", "rs_syndromes",
               "rs_codeword_ok", "rs_decode", "rs_codec_create", "rs_codec_destroy",
               "rs_codec_encode_max_out", "rs_codec_encode", "rs_codec_decode",
               "rs_codec_syndromes_max_out", "rs_codec_syndromes", "rs_codec_codeword_ok",
               "rs_codec_generator", "rs_codec_get_n", "rs_codec_get_k", "rs_codec_get_e",
               "rs_codec_get_nroots", "rs_codec_get_symbol_bits", "interleaver_create",
               "interleaver_create_rx", "interleaver_destroy", "interleaver_reset",
               "interleaver_get_block_bits", "interleaver_get_burst_len",
               "interleaver_get_separation", "interleaver_interleave_max_out",
               "interleaver_deinterleave_max_out", "interleaver_deinterleave_soft_max_out",
               "interleaver_interleave", "interleaver_deinterleave",
               "interleaver_deinterleave_soft", "conv_code_valid", "conv_outputs",
               "conv_enc_init", "conv_encode", "conv_enc_create", "conv_enc_create_code",
               "conv_enc_destroy", "conv_enc_reset", "conv_enc_code", "conv_enc_encode_max_out",
               "conv_enc_encode", "conv_enc_state_bytes", "conv_enc_get_state",
               "conv_enc_set_state", "viterbi_create", "viterbi_create_code", "viterbi_destroy",
               "viterbi_reset", "viterbi_code", "viterbi_depth", "viterbi_decode_max_out",
               "viterbi_decode", "viterbi_state_bytes", "viterbi_get_state", "viterbi_set_state",
               "node_sync_score", "node_sync_scored_symbols", "node_sync_scan"],
    "iqwriter": ["wfm_blue_write_hcb", "write_blue_header", "wfm_kw_elem_size",
                 "wfm_kw_entry_size", "wfm_kw_encode", "wfm_kw_decode", "wfm_kw_check_standard",
                 "wfm_sigmf_meta_json_ex", "wfm_sigmf_meta_json", "wfm_sigmf_meta_path",
                 "wfm_draw_range", "wfm_draw_samples", "wfm_draw_segment", "wfm_draw_source",
                 "wfm_compose_spans", "wfm_compose_draws", "iqwriter_create", "iqwriter_open",
                 "iqwriter_write", "iqwriter_add_keyword", "iqwriter_flush",
                 "write_sigmf_sidecar", "iqwriter_track_clipping", "iqwriter_set_gain",
                 "iqwriter_get_clipped", "iqwriter_peak", "iqwriter_get_peak_dbfs",
                 "iqwriter_clip_fraction", "iqwriter_get_clip_fraction", "iqwriter_close",
                 "iqwriter_destroy"],
    "track": ["loop_filter_wn", "loop_filter_init", "loop_filter_create", "loop_filter_configure",
              "loop_filter_reset", "loop_filter_steps", "loop_filter_state_bytes",
              "loop_filter_get_state", "loop_filter_set_state", "loop_filter_destroy",
              "boxcar_create", "boxcar_init", "boxcar_reset", "boxcar_steps",
              "boxcar_state_bytes", "boxcar_get_state", "boxcar_set_state", "boxcar_destroy",
              "qv_tlm_probe", "agc_create", "RateConverter_create", "ddc_create", "lo_sin_lut",
              "det_threshold", "lockdet_create", "nco_create", "nco_steps_u32_ovf_ctrl",
              "nco_steps_u32_scaled_ctrl_max_out", "nco_get_state", "farrow_create", "farrow_delay",
              "farrow_get_group_delay", "farrow_set_state", "wfm_rrc_taps", "wfm_polyphase_bank",
              "wfm_rrc_polyphase_bank", "wfm_dsss_spread", "wfm_cont_dsss_chips", "costas_create",
              "costas_init", "costas_steps", "costas_get_nco_freq", "costas_tlm_flush",
              "costas_set_state", "carrier_mpsk_create", "carrier_mpsk_steps",
              "carrier_mpsk_set_state", "carrier_nda_create", "carrier_nda_steps",
              "carrier_nda_get_nco_freq", "carrier_nda_tlm_flush", "carrier_nda_set_state",
              "symsync_create", "symsync_init", "symsync_destroy", "symsync_reset",
              "symsync_configure", "symsync_set_bn", "symsync_get_bn", "symsync_get_timing_error",
              "symsync_get_rate", "symsync_get_lock_stat", "symsync_get_locked",
              "symsync_configure_lock", "symsync_configure_lock_raw", "symsync_set_telemetry",
              "symsync_tlm_flush", "symsync_steps", "symsync_steps_max_out",
              "symsync_state_bytes", "symsync_get_state", "symsync_set_state", "symsync_s_curve",
              "symsync_ted_slope", "ratesync_loop_init", "ratesync_loop_set_cascade",
              "ratesync_loop_bind_cascade", "ratesync_loop_reset", "ratesync_loop_configure",
              "ratesync_loop_configure_lock_raw", "ratesync_loop_set_telemetry",
              "ratesync_loop_tlm_flush", "ratesync_loop_state_bytes", "ratesync_loop_get_state",
              "ratesync_loop_set_state", "ratesync_create", "ratesync_destroy", "ratesync_reset",
              "ratesync_configure", "ratesync_set_bn", "ratesync_get_bn",
              "ratesync_get_timing_error", "ratesync_get_rate", "ratesync_get_ctrl",
              "ratesync_get_lock_stat", "ratesync_get_locked", "ratesync_get_clipped",
              "ratesync_configure_lock_raw", "ratesync_set_telemetry", "ratesync_steps",
              "ratesync_steps_max_out", "ratesync_state_bytes", "ratesync_get_state",
              "ratesync_set_state"],
    "iqsink": ["qv_strerror", "qv_sample_size", "qv_sample_type_is_valid", "qv_element_size",
               "qv_sample_type_str", "qv_host_rep", "qv_get_timestamp_ns", "qv_frame_parse",
               "qv_mean_power", "qv_msg_data", "qv_msg_size", "qv_msg_num_samples",
               "qv_msg_sample_type", "qv_msg_kind", "qv_msg_ack", "qv_msg_free",
               "qv_msg_mean_power", "qv_ctx_last_error", "qv_ctx_delete_stream",
               "qv_endpoint_name_fault", "qv_endpoint_name_fault_for",
               "nats_ctx_create", "nats_ctx_destroy", "nats_send_signal", "nats_send_raw",
               "nats_publish", "nats_recv_signal", "nats_recv_raw", "nats_set_recv_timeout",
               "nats_drain", "nats_flush", "nats_delete_stream", "nats_msg_data", "nats_msg_size",
               "nats_msg_free", "nats_msg_ack", "qv_pub_create", "qv_pub_create_tlm",
               "qv_pub_send_cf32", "qv_pub_send_cf64", "qv_pub_send_ci32", "qv_pub_send_ci16",
               "qv_pub_send_ci8", "qv_pub_send_tlm16", "qv_pub_send_eos", "qv_pub_flush",
               "qv_pub_destroy", "qv_sub_create", "qv_sub_recv", "qv_sub_set_timeout",
               "qv_sub_destroy", "qv_push_create", "qv_push_send_cf32", "qv_push_send_ci8",
               "qv_push_destroy", "qv_pull_create", "qv_pull_create_ack_wait", "qv_pull_recv",
               "qv_pull_set_timeout",
               "qv_pull_destroy", "qv_req_create", "qv_req_send", "qv_req_send_ci16",
               "qv_req_recv", "qv_req_recv_signal", "qv_req_set_timeout", "qv_req_destroy",
               "qv_rep_create", "qv_rep_send", "qv_rep_send_cf64", "qv_rep_recv",
               "qv_rep_recv_signal", "qv_rep_set_timeout", "qv_rep_destroy", "qv_stream_drain",
               "qv_ctx_set_timestamp_ns", "qv_stream_interrupt", "qv_stream_resume",
               "qv_stream_interrupted", "qv_stream_set_interrupt_latency_ms",
               "qv_stream_interrupt_latency_ms", "qv_stream_interrupt_on_signal",
               "qv_stream_restore_signal", "qv_tlm_sink_open", "qv_tlm_sink_pump",
               "qv_tlm_sink_sent", "qv_tlm_sink_close", "wfm_stream_sink_available",
               "wfm_stream_sink_open", "wfm_stream_sink_send", "wfm_stream_sink_send_eos",
               "wfm_stream_sink_drain", "wfm_stream_sink_close", "wfm_stream_sink_track_clipping",
               "wfm_stream_sink_set_gain", "wfm_stream_sink_peak",
               "wfm_stream_sink_clip_fraction", "qv_tlm_create", "qv_tlm_read", "qv_interrupt",
               "qv_interrupt_guard_state_adopt"],
    "measure": ["hann_window", "blackman_harris_window", "kaiser_window", "kaiser_enbw",
                "kaiser_beta_for_sidelobe", "magnitude_db_cf32", "magnitude_db_cf64",
                "find_peaks_f32", "obw_from_power", "noise_floor_db", "measure_min_samples",
                "measure_rec_nfft", "measure_proc_gain", "qv_coherent_freq",
                "pocketfft_plan_1d", "pocketfft_plan_2d", "pocketfft_destroy_plan",
                "pocketfft_execute_1d", "pocketfft_execute_1d_cf32", "pocketfft_execute_1d_ci16",
                "pocketfft_execute_1d_ci8", "pocketfft_execute_2d", "pocketfft_execute_2d_cf32",
                "fft_create", "fft_destroy", "fft_reset", "fft_execute_cf64", "fft_execute_cf32",
                "fft_execute_inplace_cf64", "fft_execute_inplace_cf32", "fft_execute_ci16",
                "fft_execute_ci8", "fft_execute_cf64_max_out", "fft_execute_cf32_max_out",
                "fft_execute_inplace_cf64_max_out", "fft_execute_inplace_cf32_max_out",
                "fft_execute_ci16_max_out", "fft_execute_ci8_max_out"],
    "iqreader": ["iqreader_create", "iqreader_destroy", "iqreader_read", "iqreader_read_follow",
                 "iqreader_read_max_out", "iqreader_read_follow_max_out", "iqreader_seek",
                 "iqreader_seek_time", "iqreader_reset", "iqreader_set_stop_fn",
                 "iqreader_get_follow_timeout_ms", "iqreader_set_follow_timeout_ms",
                 "iqreader_get_follow_grace_ms", "iqreader_set_follow_grace_ms",
                 "iqreader_get_ending", "iqreader_get_position", "iqreader_get_file_type",
                 "iqreader_get_sample_type", "iqreader_get_mode", "iqreader_get_endian",
                 "iqreader_get_fs", "iqreader_get_fc", "iqreader_get_num_samples",
                 "iqreader_get_fc_source", "iqreader_get_fs_source", "iqreader_get_t0",
                 "iqreader_get_t0_source", "iqreader_get_trailing_bytes", "iqreader_info",
                 "iqreader_num_keywords", "iqreader_keyword", "iqreader_keyword_tag",
                 "iqreader_find_keyword", "iqreader_num_header_fields", "iqreader_header_field",
                 "iqreader_header_tag", "iqreader_find_header_field", "wfm_kw_decode",
                 "wfm_kw_elem_size", "qv_interrupted", "qv_interrupt_guard_state_adopt"],
}
EXPORTS["track"] = EXPORTS["track"] + [
    "dll_create", "dll_init", "dll_destroy", "dll_reset", "dll_steps", "dll_steps_max_out",
    "dll_configure", "dll_get_bn", "dll_set_bn", "dll_set_rate_aid", "dll_hold_here",
    "dll_set_coast", "dll_set_code_phase", "dll_lock_epoch", "dll_get_code_phase",
    "dll_get_code_rate", "dll_get_last_error", "dll_get_segments", "dll_set_telemetry",
    "dll_tlm_flush", "dll_state_bytes", "dll_get_state", "dll_set_state", "dll_configure_lock",
    "dll_configure_lock_raw", "dll_set_lock_verify", "dll_get_locked", "dll_get_lock_stat",
    "dll_get_noise_est", "dll_set_symbol_period", "dll_get_symbol_window", "dll_take_error",
    "dll_take_error_mean", "dll_lock_look", "dll_lookback_segments"]
EXPORTS["track"] = EXPORTS["track"] + [
    "mpsk_rx_loops_init", "mpsk_rx_loops_reset", "mpsk_rx_config_carrier",
    "mpsk_rx_freq_est", "mpsk_rx_set_freq_est", "mpsk_rx_symbol_to_bits",
    "mpsk_rx_tlm_flush", "mpsk_rx_set_telemetry", "mpsk_rx_loops_state_bytes",
    "mpsk_rx_loops_get_state", "mpsk_rx_loops_set_state", "mpsk_receiver_create",
    "mpsk_receiver_create_real", "mpsk_receiver_create_bpsk", "mpsk_receiver_destroy",
    "mpsk_receiver_reset", "mpsk_receiver_steps", "mpsk_receiver_steps_real",
    "mpsk_receiver_bits", "mpsk_receiver_bits_real", "mpsk_receiver_steps_max_out",
    "mpsk_receiver_bits_max_out", "mpsk_receiver_bits_real_max_out",
    "mpsk_receiver_set_norm_freq", "mpsk_receiver_get_norm_freq",
    "mpsk_receiver_get_nco_freq", "mpsk_receiver_set_telemetry",
    "mpsk_receiver_state_bytes", "mpsk_receiver_get_state", "mpsk_receiver_set_state",
    "mpsk_receiver_get_last_error", "mpsk_receiver_get_agc_gain_db",
    "ddc_execute_ctrl_push_defer", "ddcr_execute_ctrl_push_defer",
    "RateConverter_execute_ctrl_push_defer", "resamp_execute_ctrl_push_defer",
    "resamp_defer_room", "resamp_outputs"]
# the spectrum, trace and analyser cores of module measure
EXPORTS["measure"] += [
    "acc_trace_create", "acc_trace_destroy", "acc_trace_reset", "acc_trace_accumulate",
    "acc_trace_value", "acc_trace_value_max_out", "acc_trace_state_bytes", "acc_trace_get_state",
    "acc_trace_set_state", "psd_create", "psd_destroy", "psd_reset", "psd_accumulate",
    "psd_accumulate_real", "psd_power_twosided", "psd_power_twosided_max_out",
    "psd_power_onesided", "psd_power_onesided_max_out", "psd_psd_db", "psd_psd_db_max_out",
    "psd_psd_dbhz", "psd_psd_dbhz_max_out", "psd_band_power", "psd_band_power_max_out",
    "psd_total_band_power", "psd_occupied_bw", "psd_noise_floor", "psd_snr", "psd_sfdr",
    "psd_state_bytes", "psd_get_state", "psd_set_state", "tonemeas_create", "tonemeas_destroy",
    "tonemeas_reset", "tonemeas_analyze", "tonemeas_analyze_complex", "tonemeas_time_stats",
    "tonemeas_spectrum_dbfs", "tonemeas_spectrum_dbfs_max_out", "nprmeas_create",
    "nprmeas_destroy", "nprmeas_reset", "nprmeas_analyze", "nprmeas_spectrum_dbfs",
    "nprmeas_spectrum_dbfs_max_out", "imdmeas_create", "imdmeas_destroy", "imdmeas_reset",
    "imdmeas_analyze", "imdmeas_spectrum_dbfs", "imdmeas_spectrum_dbfs_max_out"]
# opening with a reason for a refusal, and the channel count
EXPORTS["iqreader"] += ["iqreader_create_ex", "iqreader_get_num_channels"]
# opening a capture for writing with a reason for a refusal, and closing it with one for a failure
EXPORTS["iqwriter"] += ["iqwriter_create_ex", "iqwriter_close_ex"]
# inline routines that must not be exported
NOT_EXPORTED = {"agc": ["agc_step", "qv_tlm_emit"], "detection": ["lockdet_step"],
                "track": ["loop_filter_step", "boxcar_step", "lockdet_step", "farrow_interp",
                          "carrier_mpsk_decide", "track_sincos", "ratesync_loop_update",
                          "mpsk_rx_carrier_update"]}


def exported(nm, module):
    path = importlib.import_module(f"tessora.{module}").__file__
    out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


@pytest.mark.parametrize("module", sorted(EXPORTS))
def test_core_names_exported(nm, module):
    names = exported(nm, module)
    missing = [n for n in EXPORTS[module] if n not in names]
    assert not missing, f"{module} lacks {missing}"
    assert f"PyInit_{module}" in names
    assert not [n for n in NOT_EXPORTED.get(module, []) if n in names]
    assert not [n for n in names if n.startswith("_Z")], "C++ symbols leak from the module"


def built_modules():
    import pathlib
    import tessora
    root = pathlib.Path(tessora.__file__).parent
    return sorted(p.name.split(".")[0] for p in root.glob("*.so"))


def test_every_built_module_is_listed():
    assert set(built_modules()) == set(EXPORTS)


@pytest.mark.parametrize("module", sorted(EXPORTS))
def test_module_binds_its_own_copies(module):
    """Linked -Bsymbolic: a family carried by several modules resolves to the
    module's own copy, never to another module's."""
    import shutil
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf not installed")
    path = importlib.import_module(f"tessora.{module}").__file__
    dyn = subprocess.run([readelf, "-d", path], capture_output=True, text=True, check=True).stdout
    assert "SYMBOLIC" in dyn
