"""The appliance's application loop on this host, across the deliverables.

A camera (the test RTSP server) serves a clip of coloured boxes moving on
straight lines; libkvtctl pulls it as GStreamer buffers with the product
metadata; GStreamer decodes them; a colour detector finds the boxes,
libmotrack gives them track ids and pelu3.objtrack folds them into tracked
objects; pelu3.calc tests a fence; yq_meta turns each frame's metadata line
into a JSON event; librtsvctl serves the video again with the events in its
ONVIF metadata track.

Paths of the built programs and libraries come from the environment
(E2E_BUILD_DIR, or the single variables read in Paths)."""
import ctypes
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import threading
import time

import numpy as np

WIDTH, HEIGHT, FPS = 640, 360, 25
CLIP_SECONDS = 10
CLIP_FRAMES = CLIP_SECONDS * FPS
BACKGROUND = (128, 128, 128)
# Tracked objects live in pixels of a 1920x1080 frame.
NORM_W, NORM_H = 1920, 1080
# The outside tools (ffmpeg, gst-launch) run without the sanitizer runtime a
# sanitizer build preloads into the test: it is for our code only.
TOOLS_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
# The test RTSP server is ours: in the address build it checks its own leaks,
# which the test turns off for the interpreter.
CAMERA_ENV = {k: v for k, v in os.environ.items() if k != "ASAN_OPTIONS"}


class Box:
    """A box of one colour moving on a straight line over one pass of the clip."""

    def __init__(self, name, colour, start, end, size):
        self.name, self.colour, self.start, self.end, self.size = name, colour, start, end, size

    def corners(self, frame):
        """Top-left and bottom-right corners (exclusive) at a frame of the clip."""
        t = (frame % CLIP_FRAMES) / (CLIP_FRAMES - 1)
        x = round(self.start[0] + (self.end[0] - self.start[0]) * t)
        y = round(self.start[1] + (self.end[1] - self.start[1]) * t)
        return x, y, x + self.size[0], y + self.size[1]


BOXES = [
    Box("red", (230, 30, 30), (20, 30), (560, 30), (60, 40)),
    Box("green", (30, 210, 30), (560, 150), (20, 150), (50, 50)),
    Box("blue", (30, 40, 230), (40, 250), (520, 290), (70, 40)),
]
# A fence across the red box's lane only, in tracked-object pixels: the
# vertical line x = 320 of the clip from its top to y = 110.
FENCE = ((960, 0), (960, 330))


class Paths:
    def __init__(self, build_dir=None):
        build = build_dir or os.environ.get("E2E_BUILD_DIR", "")

        def pick(var, rel):
            return os.environ.get(var) or os.path.join(build, rel)

        self.rtsp_server = pick("E2E_RTSP_SERVER", "streaming/tests/kvt_test_rtsp_server")
        self.kvtctl = pick("E2E_LIBKVTCTL", "lib/libkvtctl.so")
        self.rtsvctl = pick("E2E_LIBRTSVCTL", "lib/librtsvctl.so")
        self.motrack = pick("E2E_LIBMOTRACK", "lib/libmotrack.so")
        self.face_library = pick("E2E_FACE_LIBRARY", "tests/e2e/e2e_face_library")
        self.metadata_reader = pick("E2E_METADATA_READER", "tests/e2e/e2e_metadata_reader")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the camera ------------------------------------------------------------

def clip_frame(frame):
    picture = np.empty((HEIGHT, WIDTH, 3), np.uint8)
    picture[:] = BACKGROUND
    for box in BOXES:
        x0, y0, x1, y1 = box.corners(frame)
        picture[y0:y1, x0:x1] = box.colour
    return picture


def make_clip(path):
    """Encodes one pass of the clip as H.264 (Annex B), a key frame a second."""
    encoder = subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
         "-s", "%dx%d" % (WIDTH, HEIGHT), "-r", str(FPS), "-i", "-", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-x264-params", "keyint=%d:min-keyint=%d:scenecut=0:bframes=0:repeat-headers=1" % (FPS, FPS),
         "-f", "h264", path], stdin=subprocess.PIPE, env=TOOLS_ENV)
    for frame in range(CLIP_FRAMES):
        encoder.stdin.write(clip_frame(frame).tobytes())
    encoder.stdin.close()
    if encoder.wait() != 0:
        raise RuntimeError("ffmpeg could not encode the clip")


def frame_digests(framemd5_text):
    return [line.rsplit(",", 1)[1].strip() for line in framemd5_text.splitlines()
            if line and not line.startswith("#")]


def file_digests(path):
    out = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True, env=TOOLS_ENV).stdout
    return frame_digests(out)


class Camera:
    """The test RTSP server looping the clip on rtsp://127.0.0.1:PORT/test. The
    clip is encoded again live, as a camera's encoder would, so that frame
    times run on over the loops (a raw H.264 file carries none)."""

    def __init__(self, paths, clip):
        launch = ("( multifilesrc location=%s loop=true caps=video/x-h264,stream-format=byte-stream,"
                  "framerate=%d/1 ! h264parse ! avdec_h264 ! openh264enc gop-size=%d bitrate=4000000 ! "
                  "h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )" % (clip, FPS, FPS))
        self.process = subprocess.Popen([paths.rtsp_server, "--launch", launch], stdout=subprocess.PIPE,
                                        text=True, env=CAMERA_ENV)
        line = self.process.stdout.readline()
        match = re.match(r"PORT (\d+)", line)
        if not match:
            self.stop()
            raise RuntimeError("the camera did not start: %r" % line)
        self.port = int(match.group(1))

    def stop(self):
        """Ends the server with SIGTERM; its exit status (in a sanitizer build
        not 0 when it reported anything), negative when it had to be killed."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(60)  # a hang guard; an address build checks leaks at the end
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


# --- GStreamer buffers through ctypes ----------------------------------------

class GstYqMeta(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_int), ("info", ctypes.c_void_p), ("ch", ctypes.c_int),
                ("time_ms", ctypes.c_int64), ("codec", ctypes.c_int), ("is_key_frame", ctypes.c_int),
                ("width", ctypes.c_int), ("height", ctypes.c_int)]


class AccessUnit:
    def __init__(self, data, ch, time_ms, codec, key):
        self.data, self.ch, self.time_ms, self.codec, self.key = data, ch, time_ms, codec, key


class CameraBridge:
    """libkvtctl: one channel pulled from the camera."""

    def __init__(self, paths, ch, port):
        lib = ctypes.CDLL(paths.kvtctl)
        self.lib, self.ch = lib, ch
        lib.kvtctl_get_v_gst_buff.restype = ctypes.c_void_p
        lib.kvtctl_get_v_gst_buff.argtypes = [ctypes.c_int]
        lib.kvtctl_add.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                   ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
        # GStreamer and the metadata stand-in are libkvtctl's own dependencies.
        lib.gst_buffer_get_size.restype = ctypes.c_size_t
        lib.gst_buffer_get_size.argtypes = [ctypes.c_void_p]
        lib.gst_buffer_extract.restype = ctypes.c_size_t
        lib.gst_buffer_extract.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
        lib.gst_buffer_get_meta.restype = ctypes.POINTER(GstYqMeta)
        lib.gst_buffer_get_meta.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        lib.gst_yq_meta_api_get_type.restype = ctypes.c_size_t
        lib.gst_mini_object_unref.argtypes = [ctypes.c_void_p]
        self.meta_api = lib.gst_yq_meta_api_get_type()
        if lib.kvtctl_init() != 0:
            raise RuntimeError("kvtctl_init failed")
        if lib.kvtctl_add(ch, b"127.0.0.1", port, b"test", None, None, 0) != 0 or lib.kvtctl_start(ch) != 0:
            lib.kvtctl_finalize()
            raise RuntimeError("the camera channel could not be started")

    def next_unit(self):
        """The next access unit, or None when nothing is queued."""
        buf = self.lib.kvtctl_get_v_gst_buff(self.ch)
        if not buf:
            return None
        size = self.lib.gst_buffer_get_size(buf)
        data = ctypes.create_string_buffer(size)
        self.lib.gst_buffer_extract(buf, 0, data, size)
        meta = self.lib.gst_buffer_get_meta(buf, self.meta_api)
        if meta:
            m = meta.contents
            unit = AccessUnit(data.raw, m.ch, m.time_ms, m.codec, bool(m.is_key_frame))
        else:
            unit = AccessUnit(data.raw, -1, -1, 0, False)
        self.lib.gst_mini_object_unref(buf)
        return unit

    def stop(self):
        self.lib.kvtctl_finalize()


class Decoder:
    """A GStreamer decoder process: Annex B access units in, RGB frames out."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["gst-launch-1.0", "-q", "fdsrc", "fd=0", "!", "h264parse", "!", "avdec_h264", "!", "videoconvert",
             "!", "video/x-raw,format=RGB,width=%d,height=%d" % (WIDTH, HEIGHT), "!", "fdsink", "fd=1",
             "sync=false"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0, env=TOOLS_ENV)
        self.frames = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        size = WIDTH * HEIGHT * 3
        out = self.process.stdout
        while True:
            chunks, got = [], 0
            while got < size:
                chunk = out.read(size - got)
                if not chunk:
                    self.frames.put(None)
                    return
                chunks.append(chunk)
                got += len(chunk)
            self.frames.put(np.frombuffer(b"".join(chunks), np.uint8).reshape(HEIGHT, WIDTH, 3))

    def put(self, unit):
        self.process.stdin.write(unit)

    def close(self):
        """Ends the input; frames still inside come out before the end mark."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass

    def stop(self):
        self.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def clip_index(detections, previous):
    """The frame a picture shows, counted over the passes of the looped clip,
    from where its red box stands (it moves on every frame)."""
    red = next((d for d in detections if d[0] == BOXES[0].name), None)
    if red is None:
        return -1
    frame = min(range(CLIP_FRAMES), key=lambda f: abs(BOXES[0].corners(f)[0] - red[1]))
    if previous is None:
        return frame
    passes = previous // CLIP_FRAMES
    if frame < previous % CLIP_FRAMES - CLIP_FRAMES // 2:
        passes += 1
    return passes * CLIP_FRAMES + frame


# --- detection, tracking, zones, events ------------------------------------

MIN_RUN = 8


def longest_run(indices):
    """[first, last + 1) of the longest run of consecutive numbers; (0, 0) for none."""
    if len(indices) == 0:
        return 0, 0
    breaks = np.flatnonzero(np.diff(indices) != 1)
    starts = np.concatenate(([0], breaks + 1))
    ends = np.concatenate((breaks, [len(indices) - 1]))
    k = int(np.argmax(ends - starts))
    return int(indices[starts[k]]), int(indices[ends[k]]) + 1


def detect(picture):
    """The boxes of the clip's colours in a frame: (name, x0, y0, x1, y1)."""
    found = []
    planes = [picture[:, :, c] for c in range(3)]
    for box in BOXES:
        mask = None
        for plane, level in zip(planes, box.colour):
            near = (plane >= max(level - 40, 0)) & (plane <= min(level + 40, 255))
            mask = near if mask is None else mask & near
        # A box is a solid block: small blots of the coder's ringing beside it
        # are no part of it.
        rows = longest_run(np.flatnonzero(mask.sum(axis=1) >= MIN_RUN))
        cols = longest_run(np.flatnonzero(mask.sum(axis=0) >= MIN_RUN))
        if rows[1] - rows[0] < MIN_RUN or cols[1] - cols[0] < MIN_RUN:
            continue
        found.append((box.name, cols[0], rows[0], cols[1], rows[1]))
    return found


class TrackIds:
    """libmotrack over the detections of one channel."""

    ROWS = 16

    def __init__(self, paths):
        self.lib = ctypes.CDLL(paths.motrack)
        self.lib.iv_tracker_create.restype = ctypes.c_void_p
        self.lib.iv_tracker_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_float,
                                               ctypes.c_float, ctypes.c_int, ctypes.c_int, ctypes.c_int]
        self.lib.iv_tracker_process.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.lib.iv_tracker_release.argtypes = [ctypes.c_void_p]
        self.handle = self.lib.iv_tracker_create(WIDTH, HEIGHT, self.ROWS, 0.5, 0.1, 1, 10, 1)
        if not self.handle:
            raise RuntimeError("iv_tracker_create failed")

    def assign(self, detections):
        """Track id of each detection (None for one no track matched)."""
        rows = np.zeros((self.ROWS, 6), np.float32)
        for i, (_, x0, y0, x1, y1) in enumerate(detections[:self.ROWS]):
            rows[i] = (1.0, x0, y0, x1, y1, 0.9)
        out = np.zeros((self.ROWS, 8), np.float32)
        self.lib.iv_tracker_process(self.handle, rows.ctypes.data, out.ctypes.data)
        ids = [None] * len(detections)
        for row in out:
            if row[0] == -1.0:
                break
            if row[7] >= 0 and int(row[7]) < len(ids):
                ids[int(row[7])] = int(row[0])
        return ids

    def release(self):
        self.lib.iv_tracker_release(self.handle)


def metadata_line(timestamp_us, process_us, objects):
    items = ["%d:%d" % (timestamp_us, process_us)]
    for name, tid, (x0, y0, x1, y1) in objects:
        items.append("%s:%.5f:%.5f:%.5f:%.5f:0.9:%d" % (name, x0, y0, x1, y1, tid))
    return ",".join(items)


class Analytics:
    """The per-frame work of the application on one channel."""

    def __init__(self, paths, source_url):
        from pelu3 import calc, objtrack
        import yq_meta
        self.calc, self.objtrack, self.yq_meta = calc, objtrack, yq_meta
        self.source_url = source_url
        self.ids = TrackIds(paths)
        self.tracker = objtrack.Tracker()
        self.crossings = {}    # track id -> list of fence results
        self.names = {}        # track id -> box name
        self.centres = {}      # track id -> list of (frame, cent)

    def frame(self, index, detections, timestamp_us):
        """Runs the detections of one decoded frame; returns its JSON event."""
        started = time.monotonic()
        ids = self.ids.assign(detections)
        records, objects = [], []
        for (name, x0, y0, x1, y1), tid in zip(detections, ids):
            if tid is None:
                continue
            bbox = (x0 / WIDTH, y0 / HEIGHT, x1 / WIDTH, y1 / HEIGHT)
            records.append(self.objtrack.MetaObject("car", bbox, bbox, 90, 0, tid, timestamp_us, 5, 0, FPS))
            objects.append((name, tid, bbox))
            self.names.setdefault(tid, set()).add(name)
        tracked = self.tracker.process(records)
        for record in records:
            obj = tracked[record.tid]
            self.centres.setdefault(record.tid, []).append((index, obj.cent))
            side = self.calc.zone_check_fence(obj.cent, obj.old_cent, FENCE, 0)
            if side:
                self.crossings.setdefault(record.tid, []).append(side)
        process_us = int((time.monotonic() - started) * 1e6)
        return self.yq_meta.to_json(self.source_url, metadata_line(timestamp_us, process_us, objects))

    def release(self):
        self.ids.release()


# --- re-serving ----------------------------------------------------------------

_USER_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


class Publisher:
    """librtsvctl: the stream and its events on rtsp://127.0.0.1:PORT/<name>."""

    def __init__(self, paths, port, ch, name, user=b"admin", password=b"e2e-pass"):
        lib = ctypes.CDLL(paths.rtsvctl)
        self.lib, self.ch, self.port, self.name = lib, ch, port, name
        self.user, self.password = user, password

        def credentials(_, name_out, password_out):
            ctypes.memmove(name_out, user + b"\0", len(user) + 1)
            ctypes.memmove(password_out, password + b"\0", len(password) + 1)
            return 0

        def address(_, first, second):
            ctypes.memmove(first, b"127.0.0.1\0", 10)
            return 0

        self._callbacks = (_USER_CB(credentials), _USER_CB(address))
        lib.rtsvctl_regiter_user_cb_func.argtypes = [ctypes.c_void_p, _USER_CB]
        lib.rtsvctl_regiter_svrip_cb_func.argtypes = [ctypes.c_void_p, _USER_CB]
        lib.rtsvctl_add.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        lib.rtsvctl_add_track.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        lib.rtsvctl_put_frame.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32,
                                          ctypes.c_uint64]
        lib.rtsvctl_put_json.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint64]
        lib.rtsvctl_regiter_user_cb_func(None, self._callbacks[0])
        lib.rtsvctl_regiter_svrip_cb_func(None, self._callbacks[1])
        if lib.rtsvctl_init(port) != 0:
            raise RuntimeError("rtsvctl_init failed")
        ep = lib.rtsvctl_add(ch, name.encode(), 1, 0)
        if ep < 0 or lib.rtsvctl_add_track(ep, b"video", 101) <= 0 or lib.rtsvctl_add_track(ep, b"meta", 301) <= 0:
            lib.rtsvctl_finalize()
            raise RuntimeError("the re-served entry point could not be made")

    def url(self, with_user=True):
        who = "%s:%s@" % (self.user.decode(), self.password.decode()) if with_user else ""
        return "rtsp://%s127.0.0.1:%d/%s" % (who, self.port, self.name)

    def put(self, unit, event=None):
        self.lib.rtsvctl_put_frame(self.ch, 1, unit.data, len(unit.data), unit.time_ms)

    def put_event(self, unit, event):
        data = event.encode()
        self.lib.rtsvctl_put_json(self.ch, data, len(data), unit.time_ms)

    def stop(self):
        self.lib.rtsvctl_finalize()


def read_video_digests(url, frames, seconds=20):
    """ffmpeg reads the re-served video over TCP: framemd5 of frames pictures."""
    result = subprocess.run(["timeout", "-k", "5", str(seconds), "ffmpeg", "-hide_banner", "-loglevel", "error",
                             "-rtsp_transport", "tcp", "-i", url, "-map", "0:v:0", "-frames:v", str(frames),
                             "-fps_mode", "passthrough", "-f", "framemd5", "-"], capture_output=True, text=True,
                            env=TOOLS_ENV)
    return frame_digests(result.stdout)


def read_metadata_packets(paths, url, folder, seconds):
    """GStreamer's rtspsrc reads the metadata track; one file per RTP packet.
    Returns the packets, the reader's output and its exit status."""
    os.makedirs(folder, exist_ok=True)
    result = subprocess.run(["timeout", "-k", "5", str(seconds + 10), paths.metadata_reader, url, str(seconds),
                             folder], capture_output=True, text=True)
    packets = [open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))]
    return packets, result.stdout + result.stderr, result.returncode


def metadata_documents(packets):
    """Whole documents from RTP packets: payloads joined up to each marker bit."""
    documents, current = [], b""
    for packet in packets:
        if len(packet) < 12:
            continue
        csrc = packet[0] & 0x0F
        offset = 12 + 4 * csrc
        if packet[0] & 0x10:
            offset += 4 + 4 * int.from_bytes(packet[offset + 2:offset + 4], "big")
        payload = packet[offset:]
        if packet[0] & 0x20 and payload:
            payload = payload[:-payload[-1]]
        current += payload
        if packet[1] & 0x80:
            documents.append(current.decode("utf-8", "replace"))
            current = b""
    return documents


def events_of_documents(documents):
    """The JSON events of ONVIF metadata documents (their Base64JSON items)."""
    import base64
    events = []
    for document in documents:
        for text in re.findall(r'SimpleItem Name="Base64JSON" Value="([^"]*)"', document):
            events.append(json.loads(base64.b64decode(text, validate=True)))
    return events


# --- the whole loop ------------------------------------------------------------

class Run:
    """What one run of the scenario saw."""

    def __init__(self):
        self.units = []          # AccessUnit, in the order pulled
        self.frames = 0          # decoded frames analysed
        self.detections = []     # per decoded frame: detect() result
        self.events = []         # JSON text per decoded frame
        self.video_digests = []  # framemd5 of the re-served video (ffmpeg)
        self.served_events = []  # events read back from the metadata track
        self.metadata_reader_log = ""
        self.source_digests = []
        self.last_index = None   # the latest clip frame told
        self.clip_indices = []   # per decoded frame: the frame of the clip it shows
        self.analytics = None
        self.source = ""


class Scenario:
    """Everything the scenario starts, stopped again by stop() on every path."""

    CHANNEL = 1

    def __init__(self, paths, workdir):
        self.paths, self.workdir = paths, workdir
        self.clip = os.path.join(workdir, "clip.h264")
        self.camera = self.bridge = self.decoder = self.publisher = self.analytics = None
        self.exit_statuses = {}     # program -> exit status, of our programs it started

    def start(self):
        make_clip(self.clip)
        self.camera = Camera(self.paths, self.clip)
        camera_url = "rtsp://viewer:secret@127.0.0.1:%d/test" % self.camera.port
        self.publisher = Publisher(self.paths, free_port(), self.CHANNEL, "live")
        self.analytics = Analytics(self.paths, camera_url)
        self.decoder = Decoder()
        self.bridge = CameraBridge(self.paths, self.CHANNEL, self.camera.port)

    def stop(self):
        for part, how in ((self.bridge, "stop"), (self.decoder, "stop"), (self.publisher, "stop"),
                          (self.camera, "stop"), (self.analytics, "release")):
            if part is not None:
                status = getattr(part, how)()
                if part is self.camera:
                    self.exit_statuses["kvt_test_rtsp_server"] = status
        self.bridge = self.decoder = self.publisher = self.camera = self.analytics = None

    def run(self, seconds, on_event=None, readers_after=None, stop_flag=None):
        """Pulls, analyses and re-serves for seconds (None: until stop_flag is
        set). readers_after: start ffmpeg and rtspsrc on the re-served stream
        that many seconds in."""
        run = Run()
        run.analytics = self.analytics
        run.source = self.analytics.source_url
        stop = stop_flag or threading.Event()
        pending = queue.Queue()     # units given to the decoder, waiting for their frame
        puller = threading.Thread(target=self._pull, args=(run, pending, stop))
        readers = []
        started = time.monotonic()
        puller.start()
        try:
            while not stop.is_set() and (seconds is None or time.monotonic() - started < seconds):
                if readers_after is not None and not readers and time.monotonic() - started >= readers_after:
                    readers = self._start_readers(run)
                self._analyse(run, pending, on_event, timeout=0.1)
        finally:
            stop.set()
            puller.join()
        self.decoder.close()
        while self._analyse(run, pending, on_event, timeout=5):
            pass
        for thread in readers:
            thread.join()
        return run

    def _pull(self, run, pending, stop):
        """The camera side: every access unit into the decoder and the publisher."""
        while not stop.is_set():
            unit = self.bridge.next_unit()
            if unit is None:
                time.sleep(0.003)
                continue
            if not run.units and not unit.key:
                continue            # the decoder starts at a key frame
            run.units.append(unit)
            self.publisher.put(unit)
            self.decoder.put(unit.data)
            pending.put(unit)

    def _analyse(self, run, pending, on_event, timeout):
        try:
            picture = self.decoder.frames.get(timeout=timeout)
        except queue.Empty:
            return False
        if picture is None or pending.empty():
            return False
        unit = pending.get()
        detections = detect(picture)
        index = clip_index(detections, run.last_index)
        if index >= 0:
            run.last_index = index
        run.clip_indices.append(index)
        run.detections.append(detections)
        event = self.analytics.frame(index, detections, unit.time_ms * 1000)
        run.events.append(event)
        run.frames += 1
        self.publisher.put_event(unit, event)
        if on_event:
            on_event(event)
        return True

    def _start_readers(self, run):
        url = self.publisher.url()

        def video():
            run.video_digests = read_video_digests(url, 75)

        def metadata():
            folder = os.path.join(self.workdir, "metadata-packets")
            shutil.rmtree(folder, ignore_errors=True)
            packets, run.metadata_reader_log, status = read_metadata_packets(self.paths, url, folder, 8)
            self.exit_statuses["e2e_metadata_reader"] = status
            run.served_events = events_of_documents(metadata_documents(packets))

        threads = [threading.Thread(target=video), threading.Thread(target=metadata)]
        for t in threads:
            t.start()
        return threads


def enrol_face(paths, folder, picture):
    """Runs the face path twice, in two processes: enrol and recognise, then
    reopen and recognise again. Returns the two outputs."""
    os.makedirs(folder, exist_ok=True)
    model = os.path.join(os.path.dirname(folder), "feature.model")
    with open(model, "w") as f:
        f.write("model")
    first = subprocess.run([paths.face_library, "enrol", folder, model, picture], capture_output=True,
                           text=True, timeout=60)
    token = re.search(r"^face_token (\S+)$", first.stdout, re.M)
    if first.returncode != 0 or not token:
        raise RuntimeError("enrolment failed: %s %s" % (first.stdout, first.stderr))
    second = subprocess.run([paths.face_library, "check", folder, model, token.group(1)], capture_output=True,
                            text=True, timeout=60)
    return token.group(1), first, second


def main():
    """Runs the scenario until Ctrl-C: one JSON event a line on standard
    output, everything else on standard error."""
    import argparse
    import signal
    import sys
    import tempfile
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("E2E_BUILD_DIR", "build"), help="the build folder")
    parser.add_argument("--seconds", type=float, default=None, help="stop after this long (default: Ctrl-C)")
    args = parser.parse_args()
    events = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)           # the libraries' own chatter goes to standard error
    paths = Paths(os.path.abspath(args.build))
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with tempfile.TemporaryDirectory(prefix="run-host-") as workdir:
        scenario = Scenario(paths, workdir)
        try:
            scenario.start()
            sys.stderr.write("run-host: camera rtsp://127.0.0.1:%d/test, re-served with its events on %s\n"
                             "run-host: watch it with: ffplay -rtsp_transport tcp '%s'\n"
                             % (scenario.camera.port, scenario.publisher.url(False), scenario.publisher.url()))
            sys.stderr.write("run-host: faces are not looked for in the video: the built-in face networks of "
                             "this host answer zeros, so no real face is ever found there; the face library "
                             "runs on the scripted face pipeline below\n")
            picture = os.path.join(workdir, "visitor.jpg")
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", scenario.clip, "-frames:v", "1",
                            "-pix_fmt", "yuvj420p", picture], check=True, env=TOOLS_ENV)
            token, first, second = enrol_face(paths, os.path.join(workdir, "library"), picture)
            sys.stderr.write("run-host: face library (scripted pipeline): enrolled %s; %s; after a reopen: %s\n"
                             % (token, first.stdout.strip().splitlines()[-1],
                                (second.stdout.strip().splitlines() or ["failed"])[-1]))
            scenario.run(args.seconds, on_event=lambda e: events.write(e + "\n"), stop_flag=stop)
        finally:
            scenario.stop()
    sys.stderr.write("run-host: stopped\n")


if __name__ == "__main__":
    main()
