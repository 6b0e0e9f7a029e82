"""Pure-Python model of the tracking rules, written independently of the
extension: detection record, tracked object with its trajectory update, and
the tracker's frame loop. Used as the reference of the differential tests
and beside the extension in the benchmark."""

import struct
import time as _time
from collections import deque

NORM_W = 1920.0
NORM_H = 1080.0
CENTROID, BOTTOM, TOP, LEFT, RIGHT = 0, 1, 2, 3, 4

clock = _time  # replaced by the tests with a fake clock


def f32(value):
    return struct.unpack("f", struct.pack("f", float(value)))[0]


def i32(value):
    value = int(value)
    if not -2 ** 31 <= value < 2 ** 31:
        raise OverflowError("value too large to convert to int")
    return value


def u32(value):
    value = int(value)
    if value < 0:
        raise OverflowError("can't convert negative value to unsigned int")
    if value >= 2 ** 32:
        raise OverflowError("value too large to convert to unsigned int")
    return value


def u64(value):
    value = int(value)
    if value < 0:
        raise OverflowError("can't convert negative value to unsigned PY_LONG_LONG")
    if value >= 2 ** 64:
        raise OverflowError("int too big to convert")
    return value


class Record:
    """The detection record: typed storage like the extension's."""

    def __init__(self, class_name, bbox, bbox_org, score, fg_score, tid, timestamp_us,
                 fcnt_removal, class_normalize, cur_fps, attrs=None):
        self.class_name = class_name
        self.bclass_name = class_name.encode()
        self.bbox = tuple(f32(v) for v in bbox)
        self.bbox_org = tuple(f32(v) for v in bbox_org)
        self.score = u32(score)
        self._fg = u32(fg_score)
        self.tid = i32(tid)
        self.timestamp_us = u64(timestamp_us)
        self.fcnt_removal = i32(fcnt_removal)
        self.class_normalize = i32(class_normalize)
        self.fps = i32(cur_fps)
        self.meta_attrs = {} if attrs is None else attrs

    @property
    def fg_score(self):
        return self._fg

    @fg_score.setter
    def fg_score(self, value):
        self._fg = u32(value)


def reference(track_ref, nx0, ny0, nx1, ny1):
    if track_ref == CENTROID:
        return (nx0 + nx1) / 2, (ny0 + ny1) / 2
    if track_ref == BOTTOM:
        return (nx0 + nx1) / 2, ny1
    if track_ref == TOP:
        return (nx0 + nx1) / 2, ny0
    if track_ref == LEFT:
        return nx0, (ny0 + ny1) / 2
    return nx1, (ny0 + ny1) / 2


def pixels(bbox):
    x0, y0, x1, y1 = bbox
    return int(x0 * NORM_W), int(y0 * NORM_H), int(x1 * NORM_W), int(y1 * NORM_H), (x0, y0, x1, y1)


def pair(x, y):
    return (i32(x), i32(y))


def check_type(value, kind, name):
    if value is not None and type(value) is not kind:
        raise TypeError("Expected %.16s, got %.200s" % (name, type(value).__name__))
    return value


class Track:
    """The tracked object; attribute names as in the extension."""

    def __init__(self, mobj, track_reference=CENTROID, class_normalize_thr=90, cont_same_thr=3):
        self.mobj = mobj
        self.tid = i32(mobj.tid)
        self.match = 0
        self.new = 0
        self.start_timestamp_us = u64(mobj.timestamp_us)
        self.timestamp_us = u64(mobj.timestamp_us)
        self.last_trig_time = 0.0
        self.prev_fg_score = u32(mobj.fg_score)
        self.class_name = check_type(mobj.class_name, str, "str")
        self.bclass_name = b""
        self.class_stat = {}
        self.track_ref = i32(track_reference)
        self.class_normalize_thr = u32(class_normalize_thr)
        self.has_thumb = 0
        self.life = i32(mobj.fcnt_removal + 1)
        self.extra_attr = {}
        self.face_id = 0
        self.face_name = ""
        self.face_groups = []
        self.face_image = ""
        self.platerec_text = ""
        self.platerec_corr = 0
        self.platerec_groups = []
        self.platerec_image = ""
        self.pos_rd = (0, 0)
        self.near_obj_dist = []
        self.valid3d = self.width3d = self.height3d = 0
        self.speed3d = self.vx3d = self.vy3d = 0
        nx0, ny0, nx1, ny1, _ = pixels(mobj.bbox)
        self.np0, self.np1 = pair(nx0, ny0), pair(nx1, ny0)
        self.np2, self.np3 = pair(nx1, ny1), pair(nx0, ny1)
        cx, cy = reference(self.track_ref, nx0, ny0, nx1, ny1)
        self.cent = self.old_cent = self.old2_cent = pair(cx, cy)
        self.zone_enter_time = {}
        self.last_zone_enter_time = {}
        self.stop_start_time = u32(int(clock.time()))
        self.ztrace = deque([], maxlen=20)
        self.dir = {}
        self.travel_range = (0.0, 0.0)
        self.travel_speed = 0.0
        self.update_cnt = self.update_cnt2 = 0
        self.cont_same_thr = i32(cont_same_thr)
        self.cont_same_cnt = 0
        self.prev_bclass_name = self.bclass_name
        self.prev_w = f32(abs(nx1 - nx0))
        self.prev_h = f32(abs(ny1 - ny0))
        self.cx_moving = deque([], maxlen=10)
        self.cy_moving = deque([], maxlen=10)
        self.nw_sum = i32(nx1 - nx0)
        self.nh_sum = i32(ny1 - ny0)
        self.force_fg = 0
        self.min_cx = self.max_cx = self.sum_cx = i32(cx)
        self.min_cy = self.max_cy = self.sum_cy = i32(cy)
        self.stop_min_cx = self.stop_max_cx = i32(cx)
        self.stop_min_cy = self.stop_max_cy = i32(cy)
        self.gx = self.gy = self.gvx = self.gvy = self.gw = self.gh = self.gspeed = 0
        if mobj.score > self.class_normalize_thr:
            self.class_stat[mobj.bclass_name] = mobj.score
        else:
            self.class_stat[mobj.bclass_name] = 0
        self.tlog = deque([], maxlen=10)
        if mobj.class_normalize:
            mobj.class_name = ""
        if self.cont_same_thr > 0:
            self.prev_bclass_name = check_type(mobj.bclass_name, bytes, "bytes")
            mobj.bclass_name = b""
            mobj.class_name = ""

    def _restart_stop(self, cx, cy):
        self.stop_start_time = u32(int(clock.time()))
        self.stop_min_cx = self.stop_max_cx = i32(cx)
        self.stop_min_cy = self.stop_max_cy = i32(cy)

    def _write_back(self, mobj):
        if mobj.bclass_name != self.bclass_name:
            mobj.bclass_name = self.bclass_name
            mobj.class_name = self.bclass_name.decode("utf-8")

    def update_trajectory(self, mobj):
        self.mobj = mobj
        no_org = mobj.bbox_org == (0.0, 0.0, 0.0, 0.0)
        if no_org:
            mobj.fg_score = self.prev_fg_score
            mobj.bclass_name = self.bclass_name
            mobj.class_name = self.class_name
        else:
            self.prev_fg_score = u32(mobj.fg_score)
            self.class_name = check_type(mobj.class_name, str, "str")
        x0, y0, x1, y1 = mobj.bbox
        self.life = i32(mobj.fcnt_removal + 1)
        nx0, nx1 = int(x0 * NORM_W), int(x1 * NORM_W)
        ny0, ny1 = int(y0 * NORM_H), int(y1 * NORM_H)
        self.np0 = pair(nx0, ny0)
        self.np1 = pair(nx1, ny0)
        self.np2 = pair(nx1, ny1)
        self.np3 = pair(nx0, ny1)
        cx, cy = reference(self.track_ref, nx0, ny0, nx1, ny1)
        self.match = 1
        self.timestamp_us = u64(mobj.timestamp_us)
        self.old2_cent = self.old_cent
        self.old_cent = self.cent
        self.cent = pair(cx, cy)
        dcx, dcx2 = abs(self.old_cent[0] - cx), abs(self.old2_cent[0] - cx)
        dcy, dcy2 = abs(self.old_cent[1] - cy), abs(self.old2_cent[1] - cy)
        diff_nx, diff_ny = abs(nx0 - nx1), abs(ny0 - ny1)
        is_vehi = 1 if mobj.class_name in ("car", "bike") else 0
        if mobj.fg_score == 9999:
            mobj.fg_score = 0
            is_vehi = 0
        if (dcx > diff_nx / 10.0 and dcx2 > diff_nx / 10.0) or \
                (dcy > diff_ny / 10.0 and dcy2 > diff_ny / 10.0):
            self._restart_stop(cx, cy)
            if not is_vehi and diff_nx and diff_ny:
                rw, rh = self.prev_w / diff_nx, self.prev_h / diff_ny
                if 0.8 < rw < 1.25 and 0.8 < rh < 1.25:
                    mobj.fg_score = 1234
        self.prev_w, self.prev_h = f32(diff_nx), f32(diff_ny)
        self.update_cnt = i32(self.update_cnt + 1)
        if is_vehi:
            # Windows only with a positive frame rate; closed once reached.
            if mobj.fps > 0:
                self.update_cnt2 = i32(self.update_cnt2 + 1)
                self.nw_sum = i32(self.nw_sum + nx1 - nx0)
                self.nh_sum = i32(self.nh_sum + ny1 - ny0)
                self.sum_cx = i32(self.sum_cx + cx)
                self.sum_cy = i32(self.sum_cy + cy)
                if self.update_cnt2 >= mobj.fps:
                    self.cx_moving.append(self.sum_cx // (self.update_cnt2 + 1))
                    self.cy_moving.append(self.sum_cy // (self.update_cnt2 + 1))
                    self.sum_cx, self.sum_cy = i32(cx), i32(cy)
                    self.update_cnt2 = 0
                    self.nw_sum, self.nh_sum = i32(nx1 - nx0), i32(ny1 - ny0)
            if cx < self.min_cx:
                self.min_cx = i32(cx)
            if cx > self.max_cx:
                self.max_cx = i32(cx)
            if cy < self.min_cy:
                self.min_cy = i32(cy)
            if cy > self.max_cy:
                self.max_cy = i32(cy)
        if cx < self.stop_min_cx:
            self.stop_min_cx = i32(cx)
        if cx > self.stop_max_cx:
            self.stop_max_cx = i32(cx)
        if cy < self.stop_min_cy:
            self.stop_min_cy = i32(cy)
        if cy > self.stop_max_cy:
            self.stop_max_cy = i32(cy)
        try:
            if is_vehi:
                W = self.nw_sum // (self.update_cnt2 + 1)
                H = self.nh_sum // (self.update_cnt2 + 1)
                if len(self.cx_moving) == 10:
                    mx = (max(self.cx_moving) - min(self.cx_moving)) / W
                    my = (max(self.cy_moving) - min(self.cy_moving)) / H
                else:
                    mx = (self.max_cx - self.min_cx) / W
                    my = (self.max_cy - self.min_cy) / H
                fg = mobj.fg_score
                if mx < 0.5 and my < 0.5 and fg < 1000:
                    mobj.fg_score = 0
                elif (dcx > W and dcx2 > W and fg > 0) or (dcy > H and dcy2 > H and fg > 0):
                    mobj.fg_score = 1234
                elif mx > 2.5 or my > 2.5:
                    mobj.fg_score = 1234
                elif fg > 0:
                    mobj.fg_score = 100
            else:
                mobj.fg_score = mobj.fg_score * 2
        except ZeroDivisionError:
            print("!!!!!Zero Division Error", x0, x1, y0, y1)
        if (self.stop_max_cx - self.stop_min_cx) > (nx1 - nx0) or \
                (self.stop_max_cy - self.stop_min_cy) > (ny1 - ny0):
            self._restart_stop(cx, cy)
        if mobj.class_normalize:
            k = mobj.bclass_name
            if k in self.class_stat:
                if mobj.score > self.class_normalize_thr:
                    self.class_stat[k] += mobj.score
            else:
                self.class_stat[k] = mobj.score if mobj.score > self.class_normalize_thr else 0
            if self.update_cnt > mobj.fcnt_removal + 1:
                self.bclass_name = max(self.class_stat, key=self.class_stat.get)
                if self.class_stat[self.bclass_name] == 0:
                    self.bclass_name = b""
            self._write_back(mobj)
        elif self.cont_same_thr > 0 and not no_org:
            if mobj.bclass_name == self.prev_bclass_name:
                self.cont_same_cnt = i32(self.cont_same_cnt + 1)
            else:
                self.prev_bclass_name = check_type(mobj.bclass_name, bytes, "bytes")
                self.cont_same_cnt = 0
            if self.cont_same_cnt >= self.cont_same_thr:
                self.bclass_name = mobj.bclass_name
            self._write_back(mobj)


class TrackerModel:
    def __init__(self):
        self.tobj_list = {}

    def process(self, mobj_list, track_reference=CENTROID, class_normalize_thr=90,
                cont_same_thr=3):
        for mobj in mobj_list:
            if mobj.tid in self.tobj_list:
                obj = self.tobj_list[mobj.tid]
                obj.update_trajectory(mobj)
                obj.new = 0
            else:
                obj = Track(mobj, track_reference=track_reference,
                            class_normalize_thr=class_normalize_thr, cont_same_thr=cont_same_thr)
                self.tobj_list[obj.tid] = obj
                obj.new = 1
        for key in self.tobj_list.copy():
            obj = self.tobj_list[key]
            obj.life -= 1
            if obj.life <= 0:  # a negative removal count still ends the object
                del self.tobj_list[key]
        return self.tobj_list
