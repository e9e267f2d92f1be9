[
    {
        "aggregation": "segment",
        "analysis_id": "<uuid>",
        "basecall_1d": {
            "exit_status_dist": {
                "fail:qscore_filter": 1,
                "pass": 1
            },
            "qscore_dist_temp": [
                {
                    "count": 1,
                    "mean_qscore": 5.0
                },
                {
                    "count": 1,
                    "mean_qscore": 9.0
                }
            ],
            "qscore_sum_temp": {
                "count": 2,
                "mean": 7.09999990463257,
                "sum": 14.1999998092651
            },
            "read_len_events_sum_temp": 3200,
            "seq_len_bases_dist_temp": [
                {
                    "count": 1,
                    "length": 0.0
                },
                {
                    "count": 1,
                    "length": 1000.0
                }
            ],
            "seq_len_bases_sum_temp": 1800,
            "seq_len_events_dist_temp": [
                {
                    "count": 1,
                    "length": 0.0
                },
                {
                    "count": 1,
                    "length": 2000.0
                }
            ],
            "speed_bases_per_second_dist_temp": [
                {
                    "count": 1,
                    "speed": 299.0
                },
                {
                    "count": 1,
                    "speed": 499.0
                }
            ],
            "strand_median_pa": {
                "count": 2,
                "mean": 75.0,
                "sum": 150.0
            },
            "strand_sd_pa": {
                "count": 2,
                "mean": 9.0,
                "sum": 18.0
            }
        },
        "channel_count": 2,
        "context_tags": {
            "experiment_kit": "genomic_dna"
        },
        "latest_run_time": 503.0,
        "levels_sums": {
            "count": 2,
            "mean": 215.0,
            "open_pore_level_sum": 430.0
        },
        "opts": {
            "arrangements_files": "barcode_arrs_nb12.cfg barcode_arrs_nb24.cfg",
            "disable_pings": "0",
            "kit": "SQK-LSK109",
            "min_qscore": "7.000000",
            "model_file": "template_r9.4_450bps.jsn",
            "ping_segment_duration": "60",
            "ping_url": "",
            "port_count": "-3",
            "quiet": "1",
            "read_id_list": "wanted.txt"
        },
        "read_count": 2,
        "reads_per_channel_dist": [
            {
                "channel": 7,
                "count": 1
            },
            {
                "channel": 12,
                "count": 1
            }
        ],
        "run_id": "run_a",
        "segment_duration": 60,
        "segment_number": 1,
        "segment_type": "quarro-acquisition",
        "software": {
            "analysis": "1d_basecalling",
            "name": "quarro-basecalling",
            "version": "1.2.3"
        },
        "tracking_id": {
            "exp_script_name": "sequencing_run.py",
            "flow_cell_id": "FAK00001",
            "msg_id": "<uuid>",
            "run_id": "run_a",
            "time_stamp": "<time>"
        }
    },
    {
        "aggregation": "segment",
        "analysis_id": "<uuid>",
        "basecall_1d": {
            "exit_status_dist": {
                "pass": 1
            },
            "qscore_dist_temp": [
                {
                    "count": 1,
                    "mean_qscore": 12.0
                }
            ],
            "qscore_sum_temp": {
                "count": 1,
                "mean": 12.0,
                "sum": 12.0
            },
            "read_len_events_sum_temp": 800,
            "seq_len_bases_dist_temp": [
                {
                    "count": 1,
                    "length": 2000.0
                }
            ],
            "seq_len_bases_sum_temp": 2000,
            "seq_len_events_dist_temp": [
                {
                    "count": 1,
                    "length": 0.0
                }
            ],
            "speed_bases_per_second_dist_temp": [
                {
                    "count": 1,
                    "speed": 999.0
                }
            ],
            "strand_median_pa": {
                "count": 1,
                "mean": 90.0,
                "sum": 90.0
            },
            "strand_sd_pa": {
                "count": 1,
                "mean": 12.0,
                "sum": 12.0
            }
        },
        "channel_count": 1,
        "context_tags": {
            "experiment_kit": "genomic_dna"
        },
        "latest_run_time": 3752.0,
        "levels_sums": {
            "count": 1,
            "mean": 210.0,
            "open_pore_level_sum": 210.0
        },
        "opts": {
            "arrangements_files": "barcode_arrs_nb12.cfg barcode_arrs_nb24.cfg",
            "disable_pings": "0",
            "kit": "SQK-LSK109",
            "min_qscore": "7.000000",
            "model_file": "template_r9.4_450bps.jsn",
            "ping_segment_duration": "60",
            "ping_url": "",
            "port_count": "-3",
            "quiet": "1",
            "read_id_list": "wanted.txt"
        },
        "read_count": 1,
        "reads_per_channel_dist": [
            {
                "channel": 12,
                "count": 1
            }
        ],
        "run_id": "run_a",
        "segment_duration": 60,
        "segment_number": 2,
        "segment_type": "quarro-acquisition",
        "software": {
            "analysis": "1d_basecalling",
            "name": "quarro-basecalling",
            "version": "1.2.3"
        },
        "tracking_id": {
            "exp_script_name": "sequencing_run.py",
            "flow_cell_id": "FAK00001",
            "msg_id": "<uuid>",
            "run_id": "run_a",
            "time_stamp": "<time>"
        }
    },
    {
        "aggregation": "cumulative",
        "analysis_id": "<uuid>",
        "basecall_1d": {
            "exit_status_dist": {
                "fail:qscore_filter": 1,
                "pass": 2
            },
            "qscore_dist_temp": [
                {
                    "count": 1,
                    "mean_qscore": 5.0
                },
                {
                    "count": 1,
                    "mean_qscore": 9.0
                },
                {
                    "count": 1,
                    "mean_qscore": 12.0
                }
            ],
            "qscore_sum_temp": {
                "count": 3,
                "mean": 8.73333358764648,
                "sum": 26.2000007629395
            },
            "read_len_events_sum_temp": 4000,
            "seq_len_bases_dist_temp": [
                {
                    "count": 1,
                    "length": 0.0
                },
                {
                    "count": 1,
                    "length": 1000.0
                },
                {
                    "count": 1,
                    "length": 2000.0
                }
            ],
            "seq_len_bases_sum_temp": 3800,
            "seq_len_events_dist_temp": [
                {
                    "count": 2,
                    "length": 0.0
                },
                {
                    "count": 1,
                    "length": 2000.0
                }
            ],
            "speed_bases_per_second_dist_temp": [
                {
                    "count": 1,
                    "speed": 299.0
                },
                {
                    "count": 1,
                    "speed": 499.0
                },
                {
                    "count": 1,
                    "speed": 999.0
                }
            ],
            "strand_median_pa": {
                "count": 3,
                "mean": 80.0,
                "sum": 240.0
            },
            "strand_sd_pa": {
                "count": 3,
                "mean": 10.0,
                "sum": 30.0
            }
        },
        "channel_count": 2,
        "context_tags": {
            "experiment_kit": "genomic_dna"
        },
        "latest_run_time": 3752.0,
        "levels_sums": {
            "count": 3,
            "mean": 213.33332824707,
            "open_pore_level_sum": 640.0
        },
        "opts": {
            "arrangements_files": "barcode_arrs_nb12.cfg barcode_arrs_nb24.cfg",
            "disable_pings": "0",
            "kit": "SQK-LSK109",
            "min_qscore": "7.000000",
            "model_file": "template_r9.4_450bps.jsn",
            "ping_segment_duration": "60",
            "ping_url": "",
            "port_count": "-3",
            "quiet": "1",
            "read_id_list": "wanted.txt"
        },
        "read_count": 3,
        "reads_per_channel_dist": [
            {
                "channel": 7,
                "count": 1
            },
            {
                "channel": 12,
                "count": 2
            }
        ],
        "run_id": "run_a",
        "segment_duration": 120,
        "segment_number": 1,
        "segment_type": "quarro-acquisition",
        "software": {
            "analysis": "1d_basecalling",
            "name": "quarro-basecalling",
            "version": "1.2.3"
        },
        "tracking_id": {
            "exp_script_name": "sequencing_run.py",
            "flow_cell_id": "FAK00001",
            "msg_id": "<uuid>",
            "run_id": "run_a",
            "time_stamp": "<time>"
        }
    },
    {
        "aggregation": "segment",
        "analysis_id": "<uuid>",
        "basecall_1d": {
            "exit_status_dist": {
                "fail:basecall_failed": 1
            },
            "qscore_dist_temp": [
                {
                    "count": 1,
                    "mean_qscore": 100.0
                }
            ],
            "qscore_sum_temp": {
                "count": 1,
                "mean": null,
                "sum": null
            },
            "read_len_events_sum_temp": 8000,
            "seq_len_bases_dist_temp": [
                {
                    "count": 1,
                    "length": 0.0
                }
            ],
            "seq_len_bases_sum_temp": 0,
            "seq_len_events_dist_temp": [
                {
                    "count": 1,
                    "length": 8000.0
                }
            ],
            "speed_bases_per_second_dist_temp": [
                {
                    "count": 1,
                    "speed": 1.0
                }
            ],
            "strand_median_pa": {
                "count": 1,
                "mean": 60.0,
                "sum": 60.0
            },
            "strand_sd_pa": {
                "count": 1,
                "mean": 6.0,
                "sum": 6.0
            }
        },
        "channel_count": 1,
        "context_tags": {
            "experiment_kit": "genomic_dna"
        },
        "latest_run_time": 10.0,
        "levels_sums": {
            "count": 1,
            "mean": 190.0,
            "open_pore_level_sum": 190.0
        },
        "opts": {
            "arrangements_files": "barcode_arrs_nb12.cfg barcode_arrs_nb24.cfg",
            "disable_pings": "0",
            "kit": "SQK-LSK109",
            "min_qscore": "7.000000",
            "model_file": "template_r9.4_450bps.jsn",
            "ping_segment_duration": "60",
            "ping_url": "",
            "port_count": "-3",
            "quiet": "1",
            "read_id_list": "wanted.txt"
        },
        "read_count": 1,
        "reads_per_channel_dist": [
            {
                "channel": 3,
                "count": 1
            }
        ],
        "run_id": "run_b",
        "segment_duration": 60,
        "segment_number": 1,
        "segment_type": "quarro-acquisition",
        "software": {
            "analysis": "1d_basecalling",
            "name": "quarro-basecalling",
            "version": "1.2.3"
        },
        "tracking_id": {
            "exp_script_name": "sequencing_run.py",
            "flow_cell_id": "FAK00001",
            "msg_id": "<uuid>",
            "run_id": "run_b",
            "time_stamp": "<time>"
        }
    },
    {
        "aggregation": "segment",
        "analysis_id": "<uuid>",
        "basecall_1d": {
            "exit_status_dist": {},
            "qscore_dist_temp": [],
            "qscore_sum_temp": {
                "count": 0,
                "mean": null,
                "sum": 0.0
            },
            "read_len_events_sum_temp": 0,
            "seq_len_bases_dist_temp": [],
            "seq_len_bases_sum_temp": 0,
            "seq_len_events_dist_temp": [],
            "speed_bases_per_second_dist_temp": [],
            "strand_median_pa": {
                "count": 0,
                "mean": null,
                "sum": 0.0
            },
            "strand_sd_pa": {
                "count": 0,
                "mean": null,
                "sum": 0.0
            }
        },
        "channel_count": 1,
        "context_tags": {
            "experiment_kit": "genomic_dna"
        },
        "latest_run_time": 7300.0,
        "levels_sums": {
            "count": 1,
            "mean": 185.0,
            "open_pore_level_sum": 185.0
        },
        "opts": {
            "arrangements_files": "barcode_arrs_nb12.cfg barcode_arrs_nb24.cfg",
            "disable_pings": "0",
            "kit": "SQK-LSK109",
            "min_qscore": "7.000000",
            "model_file": "template_r9.4_450bps.jsn",
            "ping_segment_duration": "60",
            "ping_url": "",
            "port_count": "-3",
            "quiet": "1",
            "read_id_list": "wanted.txt"
        },
        "read_count": 1,
        "reads_per_channel_dist": [
            {
                "channel": 3,
                "count": 1
            }
        ],
        "run_id": "run_b",
        "segment_duration": 60,
        "segment_number": 3,
        "segment_type": "quarro-acquisition",
        "software": {
            "analysis": "1d_basecalling",
            "name": "quarro-basecalling",
            "version": "1.2.3"
        },
        "tracking_id": {
            "exp_script_name": "sequencing_run.py",
            "flow_cell_id": "FAK00001",
            "msg_id": "<uuid>",
            "run_id": "run_b",
            "time_stamp": "<time>"
        }
    },
    {
        "aggregation": "cumulative",
        "analysis_id": "<uuid>",
        "basecall_1d": {
            "exit_status_dist": {
                "fail:basecall_failed": 1
            },
            "qscore_dist_temp": [
                {
                    "count": 1,
                    "mean_qscore": 100.0
                }
            ],
            "qscore_sum_temp": {
                "count": 1,
                "mean": null,
                "sum": null
            },
            "read_len_events_sum_temp": 8000,
            "seq_len_bases_dist_temp": [
                {
                    "count": 1,
                    "length": 0.0
                }
            ],
            "seq_len_bases_sum_temp": 0,
            "seq_len_events_dist_temp": [
                {
                    "count": 1,
                    "length": 8000.0
                }
            ],
            "speed_bases_per_second_dist_temp": [
                {
                    "count": 1,
                    "speed": 1.0
                }
            ],
            "strand_median_pa": {
                "count": 1,
                "mean": 60.0,
                "sum": 60.0
            },
            "strand_sd_pa": {
                "count": 1,
                "mean": 6.0,
                "sum": 6.0
            }
        },
        "channel_count": 1,
        "context_tags": {
            "experiment_kit": "genomic_dna"
        },
        "latest_run_time": 7300.0,
        "levels_sums": {
            "count": 2,
            "mean": 187.5,
            "open_pore_level_sum": 375.0
        },
        "opts": {
            "arrangements_files": "barcode_arrs_nb12.cfg barcode_arrs_nb24.cfg",
            "disable_pings": "0",
            "kit": "SQK-LSK109",
            "min_qscore": "7.000000",
            "model_file": "template_r9.4_450bps.jsn",
            "ping_segment_duration": "60",
            "ping_url": "",
            "port_count": "-3",
            "quiet": "1",
            "read_id_list": "wanted.txt"
        },
        "read_count": 2,
        "reads_per_channel_dist": [
            {
                "channel": 3,
                "count": 2
            }
        ],
        "run_id": "run_b",
        "segment_duration": 180,
        "segment_number": 1,
        "segment_type": "quarro-acquisition",
        "software": {
            "analysis": "1d_basecalling",
            "name": "quarro-basecalling",
            "version": "1.2.3"
        },
        "tracking_id": {
            "exp_script_name": "sequencing_run.py",
            "flow_cell_id": "FAK00001",
            "msg_id": "<uuid>",
            "run_id": "run_b",
            "time_stamp": "<time>"
        }
    }
]