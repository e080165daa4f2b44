#!/usr/bin/env python3
"""Compares the generated shared-signal header with a transcription of the motion
program's signal plan made here by hand, independently of the table and the
generator: every name with its number, and every event id. Exits 1 on a mismatch."""
import re
import sys

RANGES = {
    "RESERVED": (0x0, 0x3), "SPC": (0x24, 0x28), "SHARED": (0x100, 0x3FF), "MAILBOX": (0x2000, 0x20FF),
    "I2C": (0x2100, 0x21FF), "MAIN": (0x3000, 0x30FF), "FEED": (0x3100, 0x31FF), "TRANSPORT": (0x3200, 0x32FF),
    "PAPER": (0x3700, 0x37FF), "SHUTTER": (0x3800, 0x38FF), "DISTANCER": (0x3900, 0x39FF),
    "UDDS": (0x3C00, 0x3CFF), "TASKONE": (0x4000, 0x40FF), "ABACKSHELL": (0xD300, 0xFFFF),
}

# Received: feed 0x262.., transport 0x272.., shutter 0x27A.., param 0x281.., paper 0x300.., udds 0x342..
RECEIVED = """
FEED_DI_DIAG_CLUTCH_OFF 262 FEED_DI_DIAG_CLUTCH_ON 263 FEED_DI_PAGE_PAUSE 264 FEED_DI_PAGE_RESUME 265
FEED_RQ_DIAG_INFO 266 FEED_RQ_GAP_LOG_DATA 267 FEED_DI_DECR_PRINTER_INDEX 268 FEED_DI_INCR_PRINTER_INDEX 269
FEED_DI_OMIT_PAGE_ERROR 26A FEED_DI_SET_ACTIVE_ELEVATOR 26B FEED_NT_PRINTER_STRING 26C
FEED_NT_PRINTER_PRINTING_DONE 26D FEED_DI_OMIT_ONE_PAGE_ERROR 26E
TRANSPORT_DI_DIAG_MOTOR_OFF 272 TRANSPORT_DI_DIAG_MOTOR_ON 273 TRANSPORT_DI_DIAG_MOTOR_FANS_OFF 274
TRANSPORT_DI_DIAG_MOTOR_FANS_ON 275 TRANSPORT_DI_DIAG_POWER_FANS_OFF 276 TRANSPORT_DI_DIAG_POWER_FANS_ON 277
SHUTTER_DI_ABORT_UNCAPTURED 27A SHUTTER_NT_NEW_DOCUMENT 27B SHUTTER_NT_LAMP_SET 27C SHUTTER_DI_BACKGROUND_SET 27D
PARAM_NT_PING 281 PARAM_RQ_SETUP_PAPER 282 PARAM_RQ_SETUP_CAPT 283 PARAM_RQ_SETUP_MULTIFEED 284
PARAM_DI_PROCESS_ALTERATIONS 285
PAPER_UNSUPPORTED 300 PAPER_NT_PING 301 PAPER_RQ_VERSION_INFO 302 PAPER_DI_START_TRANSPORT 303
PAPER_DI_STOP_TRANSPORT 304 PAPER_DI_HALT_TRANSPORT 305 PAPER_RQ_TRACE 306 PAPER_RQ_TURN_POWER_OFF 307
PAPER_DI_TURN_POWER_OFF 308 PAPER_DI_CLEAR_PATH 309 PAPER_RQ_POWER_LOW 30A PAPER_DI_TERMINATE 30B
PAPER_DI_ADF_HANDLING 30C PAPER_DI_DEBUG_1 310 PAPER_DI_DEBUG_2 311 PAPER_NT_ALIVE 312 PAPER_NT_READY 313
PAPER_RP_ACK 314 PAPER_RP_MIC_TEST_RESULT 315 PAPER_RP_SETUP_CONFIRM 316
UDDS_DI_CALIBRATION_DATA 342 UDDS_RQ_CONFIG_DATA 344 UDDS_RQ_SENSOR_STATUS 345
"""

SENT = """
IPCONTROLLER_NT_ALIVE 101 IPCONTROLLER_NT_TRANSPORT_INACTIVITY_TIMEOUT 102 IPCONTROLLER_NT_REQUESTED_DOCS_FED 104
IPCONTROLLER_NT_TRAY_HAS_PAPER 105 IPCONTROLLER_NT_TRAY_IS_EMPTY 106 IPCONTROLLER_NT_POD_OPENED 107
IPCONTROLLER_NT_POD_CLOSED 108 IPCONTROLLER_NT_TRANSPORT_STOPPED 10A IPCONTROLLER_NT_TRANSPORT_STARTED 10F
IPCONTROLLER_RP_SETUP 119 IPCONTROLLER_RP_TRACE 11A IPCONTROLLER_RP_DIAG_FEED_INFO 11B IPCONTROLLER_RP_LOG_DATA 11E
IPCONTROLLER_RP_TURN_POWER_OFF 127 IPCONTROLLER_RP_POWER_LOW 129 IPCONTROLLER_RP_UDDS_SENSOR_STATUS 12B
IPCONTROLLER_DI_UDDS_CALIBRATION_DATA 130 EVENTMGR_NT_EVENT 160 BATCH_NT_LEAD_EDGE 181 BATCH_NT_TRAIL_EDGE 182
BATCH_NT_SOC 183 BATCH_NT_EOC 184 BATCH_NT_CAPTURE_COMPLETE 185 BATCH_NT_DOC_INFO 186 BATCH_NT_DOC_ABORTED 187
FILEMGR_RP_MOV_VERSION_INFO 1C1 IPCONTROLLER_RP_SETUP_CAPT 1F0
PRINTER_DI_ENABLE 361 PRINTER_DI_DISABLE 362 PRINTER_DI_MAKE_STRING 363 PRINTER_DI_LOAD_JOBSPEC 364
PRINTER_DI_LOAD_RASTER 365 PRINTER_DI_BEGIN_PRINTING 366 PRINTER_DI_END_PRINTING 367
DASH_DI_CLEAR_EVENT_ID 39A
"""

# The panel's shared numbers, in decimal as its signal tables give them.
PANEL = """
IPCONTROLLER_DI_MULTIFEED_RESPONSE 267 IPCONTROLLER_RQ_METERS 313 IPCONTROLLER_DI_RESET_METER 305
IPCONTROLLER_RQ_INFORMATION 312 IPCONTROLLER_DI_MULTIFEED_CALIBRATION 373 IPCONTROLLER_DI_FLATBED_CALIBRATION 374
DASH_NT_SCAN_BUTTON 899
DASH_NT_CANCEL_BUTTON 902 DASH_NT_POWER_BUTTON 903 DASH_NT_SCANNER_INITIALIZED 913 DASH_NT_SCANNER_IDLE 914
DASH_NT_SCANNER_PAUSED 915 DASH_NT_INTERACTIVE_MULTIFEED 916 DASH_NT_SCANNING 917 DASH_NT_DOWNLOAD_BEGIN 918
DASH_NT_DOWNLOAD_COMPLETE 919 DASH_NT_SEQUENCE_COUNT 920 DASH_NT_EVENT 921 DASH_DI_CLEAR_EVENTS 923
DASH_DI_POPULATE 924 DASH_RQ_TRACE 929 DASH_RQ_TURN_POWER_OFF 930 DASH_DI_SET_LANGUAGE 933
DASH_NT_SHUTDOWN_INITIATED 934 DASH_NT_LOCK_NOTIFICATION 935 DASH_NT_USER_REGISTERED 936
DASH_NT_USER_UNREGISTERED 937 DASH_NT_ENTER_LOW_POWER 938 DASH_NT_EXIT_LOW_POWER 939 DASH_NT_FLATBED_BUTTON 940
DASH_RQ_SETUP 941 DASH_RP_METERS 942 DASH_RP_PERF_METERS 943 DASH_NT_CALIBRATION_REQUEST 944
DASH_DI_SET_DATE_TIME 945 DASH_NT_CONFIGURATION_ACTIVE 946 BUTTON_DI_ENABLE_DISABLE 961 BUTTON_RQ_DIAG_INFO 962
BUTTON_DI_CONFIG 963 IPCONTROLLER_RP_BUTTON_DIAG_INFO 285 USEREVENT_DI_REGISTER_USER 992
USEREVENT_DI_UNREGISTER_USER 993 USEREVENT_NT_USER_ACTIVITY 994 USEREVENT_DI_USER_EVENT 995
USEREVENT_RP_REGISTER_USER 997 USEREVENT_RP_UNREGISTER_USER 998
"""

# The hub's: 259 and 545 to the engine, 314 asked of it and 298 its answer, 935 and 996
# to the panel.
HUB = """
IPCONTROLLER_NT_ACTIVITY 103 IPCONTROLLER_RP_GET_SCANNER_STATE 12A IPCONTROLLER_RQ_GET_SCANNER_STATE 13A
IPCONTROLLER_NT_INTERFACE_VERSION 221 DASH_NT_LOCK_NOTIFICATION 3A7 DASH_NT_BROADCAST_EVENT 3E4
"""

SECOND_CORE = {"SPC_SND_MODE_SIG": 0x24, "SPC_SND_SPEED_SIG": 0x25, "SPC_SND_MIC_TEST_STOP_SIG": 0x26,
               "SPC_SETUP_CONFIRM_SIG": 0x27, "SPC_SND_THRESHOLDS_SIG": 0x28}

EVENT_IDS = {14, 1001, 1002, 1006, 1028, 1056, 1057, 1059, 1083, 1087, 1132, 1090, 1134, 1101, 1102, 1103, 1104,
             1105, 1106, 1108, 1109, 1110, 1137, 1111, 1112, 1113, 1114, 1115, 1016, 1131, 1135, 1143, 3033, 3034,
             6002, 6008, 6019, 6020}

# The hub queue's message ids, from the hub's message table (their own numbering).
MESSAGES = """
ENGINE_CONNECTED 101 ENGINE_LINK_LOST 102 USB_CONFIGURED 103 USB_UNCONFIGURED 104
NET_DATA_CONNECTED 105 NET_DATA_DISCONNECTED 106 NET_MGMT_CONNECTED 107 NET_MGMT_DISCONNECTED 108
NET_EVENT_CONNECTED 109 NET_EVENT_DISCONNECTED 10A NET_LOCK_CONNECTED 10B NET_LOCK_DISCONNECTED 10C
NET_DATA2_CONNECTED 10D NET_DATA2_DISCONNECTED 10E DATA_ACTIVITY 10F LOCK_TIMER_EXPIRED 110
LOCK_NOTICE_FAILED 111 WIREWEB_CONNECTED 112 WIREWEB_ERROR 113 USB_BOUNCE_TIMER_EXPIRED 114
INTERFACE_VERSION 115 LOCK_REQUEST 120 LOCK_RELEASE 121 LOCK_TEST 122 SET_LOCK_TIMEOUT 123
BOUNCE_USB 130 RESET_LOCK 131
"""

# The hub's event ids: 59, a USB write that stalled.
HUB_EVENT_IDS = {59}

# The panel's event ids: 123 a USB host connected, 124 none.
DASH_EVENT_IDS = {123, 124}


def expected_messages():
    words = MESSAGES.split()
    return {"TUBEMASTER_MSG_%s" % name: int(number, 16) for name, number in zip(words[0::2], words[1::2])}


def expected_signals():
    signals = dict(SECOND_CORE)
    for text in (RECEIVED, SENT, HUB):
        words = text.split()
        for name, number in zip(words[0::2], words[1::2]):
            signals["SHARED_%s_SIG" % name] = int(number, 16)
    words = PANEL.split()
    for name, number in zip(words[0::2], words[1::2]):
        signals["SHARED_%s_SIG" % name] = int(number, 10)
    return signals


# Received layouts longer than the standard event, in bytes.
# (size, counted): a counted layout holds at offset 4 the length of the bytes from offset 8.
SIZES = {"SHARED_SHUTTER_NT_NEW_DOCUMENT_SIG": (24, 0), "SHARED_FEED_NT_PRINTER_STRING_SIG": (84, 0),
         "SHARED_PARAM_RQ_SETUP_PAPER_SIG": (128, 0), "SHARED_PARAM_RQ_SETUP_CAPT_SIG": (64, 0),
         "SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG": (44, 0), "SHARED_PARAM_DI_PROCESS_ALTERATIONS_SIG": (8, 1),
         "SHARED_UDDS_DI_CALIBRATION_DATA_SIG": (8, 1)}


def read_sizes(path):
    text = open(path, encoding="utf-8").read()
    body = re.search(r"kSharedSignalSizes\[\] = \{(.*?)\};", text, re.S)
    return {} if body is None else {n: (int(v), int(c)) for n, v, c in re.findall(r"\{(\w+), (\d+), (\d+)\},", body.group(1))}


def read_header(path):
    text = open(path, encoding="utf-8").read()
    ranges = {}
    for name, edge, value in re.findall(r"SIGNAL_RANGE_(\w+)_(FIRST|LAST) = 0x([0-9A-F]+);", text):
        ranges.setdefault(name, [0, 0])[0 if edge == "FIRST" else 1] = int(value, 16)
    signals, events, messages, hub_events, dash_events = {}, {}, {}, {}, {}
    for enum, body in re.findall(r"enum (\w+) : uint\d+_t \{(.*?)\};", text, re.S):
        target = {"MovEventIdsEnum": events, "HubEventIdsEnum": hub_events, "DashEventIdsEnum": dash_events,
                  "TubeMasterMessagesEnum": messages}.get(enum, signals)
        for name, value in re.findall(r"(\w+) = (0x[0-9A-F]+|\d+),", body):
            target[name] = int(value, 0)
    return {k: tuple(v) for k, v in ranges.items()}, signals, events, messages, hub_events, dash_events


def main():
    ranges, signals, events, messages, hub_events, dash_events = read_header(sys.argv[1])
    failures = []
    if ranges != RANGES:
        failures.append("ranges differ: %s" % sorted(set(ranges.items()) ^ set(RANGES.items())))
    expected = expected_signals()
    for name in sorted(set(expected) | set(signals)):
        if expected.get(name) != signals.get(name):
            failures.append("%s: header %s, plan %s" % (name, signals.get(name), expected.get(name)))
    if set(events.values()) != EVENT_IDS or len(events) != len(EVENT_IDS):
        failures.append("event ids differ: %s" % sorted(set(events.values()) ^ EVENT_IDS))
    if set(hub_events.values()) != HUB_EVENT_IDS or len(hub_events) != len(HUB_EVENT_IDS):
        failures.append("hub event ids differ: %s" % sorted(set(hub_events.values()) ^ HUB_EVENT_IDS))
    if set(dash_events.values()) != DASH_EVENT_IDS or len(dash_events) != len(DASH_EVENT_IDS):
        failures.append("panel event ids differ: %s" % sorted(set(dash_events.values()) ^ DASH_EVENT_IDS))
    if messages != expected_messages():
        failures.append("message ids differ: %s" % sorted(set(messages.items()) ^ set(expected_messages().items())))
    if read_sizes(sys.argv[1]) != SIZES:
        failures.append("received sizes differ: %s" % sorted(set(read_sizes(sys.argv[1]).items()) ^ set(SIZES.items())))
    for failure in failures:
        print(failure)
    print("%d signals, %d event ids, %d message ids, %d ranges checked" %
          (len(expected), len(EVENT_IDS) + len(HUB_EVENT_IDS) + len(DASH_EVENT_IDS), len(MESSAGES.split()) // 2, len(RANGES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
