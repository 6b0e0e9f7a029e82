"""An independent rendering of the event document for lines made of plain
numbers: Python's json for strings, numpy.float32 for the stored reals and
the real format the document uses (printf %g, ".0" appended, bare exponent)."""
import json

import numpy

TOPIC = "Analytics/FieldDetector/ObjectDetected"


def real_text(value, digits):
    text = "%.*g" % (digits, value)
    if "e" in text:
        mantissa, exponent = text.split("e")
        return "%se%d" % (mantissa, int(exponent))
    if "." not in text:
        text += ".0"
    return text


def f32(text):
    return float(numpy.float32(float(text)))


def c_int(text):
    """strtol on text that is a plain decimal or empty."""
    try:
        return int(text)
    except ValueError:
        return 0


def reference_document(flavour, source, items):
    """items: list of item texts without commas, made of plain numbers."""
    digits = flavour.digits
    ts, ptime = flavour.ts_initial, 0
    have_time = False
    annotations = []
    for item in items:
        fields = item.split(":") if item else []
        if flavour.time_item(ts):
            if fields:
                ts = c_int(fields[0])
                if flavour.name == "metaconv":
                    ts %= 2**64
                if len(fields) > 1:
                    ptime = c_int(fields[1])
            have_time = True
            continue
        fields += [""] * (7 - len(fields))
        cls = fields[0]
        if flavour.skip(cls):
            continue
        reals = [f32(f) if f else 0.0 for f in fields[1:6]]
        annotations.append('{"class":%s,"score":%s,"track_id":%d,"bbox":[%s]}' % (
            json.dumps(cls, ensure_ascii=False), real_text(reals[4], digits), c_int(fields[6]),
            ",".join(real_text(r, digits) for r in reals[:4])))
    text = '{"source":%s,"topic":"%s","metadata":{"annotations":[%s]}' % (
        json.dumps(source, ensure_ascii=False), TOPIC, ",".join(annotations))
    if have_time:
        if flavour.name == "yq_meta":
            seconds = abs(ts) // 1000000 * (1 if ts >= 0 else -1)
            seconds = max(-2**31, min(2**31 - 1, seconds))
            stamp = real_text(float(seconds), digits)
        else:
            stamp = real_text(ts / 1000000.0, digits)
        msec = int(ptime / 1000)
        text += ',"timestamp":%s,"process_time":%d' % (stamp, msec)
    return text + "}"
