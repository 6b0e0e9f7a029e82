/* Plate-text matching: compare_very_high, compare_high and compare_normal
 * decide whether a read plate text belongs to registered plates, by the
 * recognizer's country rules ("KR", "JP", any other). */
#include "platerec_internal.h"

/* Each public method is a thin call of compare with one of these levels, which narrows the
   candidates in stages and stops at the first that answers. An exact text wins, then the
   registered texts sharing the last four characters are tried with the tail rule, then with the
   rules of country_rules. A stage is a match_rule that collect runs over a list, and its working
   texts travel in one rule_ctx that compare owns and releases. VERY_HIGH leaves before the looser
   country rules, and NORMAL alone skips the retry test and can fall back to a whole list. */
typedef enum { VERY_HIGH, HIGH, NORMAL } strictness;

const char platerec_compare_very_high_doc[] =
    "compare_very_high(det_text, corr, l_idx, reg_lps_dict, reg_d_dict, reg_l4_dict)\n"
    "\n"
    "reg_lps_dict is keyed by every registered plate text, reg_d_dict by a registered\n"
    "text with every 'O' made 'D' (value: the registered texts with that key), reg_l4_dict\n"
    "by the last four characters of a registered text (value: the registered texts\n"
    "ending so). Returns (code, texts). A Korean special plate is read without its region\n"
    "name, so a registered text longer than the reading is compared without the region\n"
    "name at its front.";

const char platerec_compare_high_doc[] =
    "compare_high(det_text, corr, l_idx, reg_lps_dict, reg_d_dict, reg_l4_dict)\n"
    "\n"
    "As compare_very_high, plus the country rules: for Korea the large digits are\n"
    "compared, for Japan the large characters including hiragana, for Britain only the\n"
    "first O or D is swapped.";

/* text[start:] (start any Python object, NULL for none), with the unsliceable
 * message for objects that cannot be subscripted. */
static PyObject *slice(PyObject *text, PyObject *start)
{
    /* Checked by hand so that the message is this one; PyObject_GetItem would raise its own
       wording for an object without subscripts. */
    PyMappingMethods *mp = Py_TYPE(text)->tp_as_mapping;
    if (!mp || !mp->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(text)->tp_name);
        return NULL;
    }
    PyObject *range = PySlice_New(start, NULL, NULL);
    if (!range)
        return NULL;
    PyObject *part = PyObject_GetItem(text, range);
    Py_DECREF(range);
    return part;
}

static PyObject *slice_at(PyObject *text, Py_ssize_t start)
{
    PyObject *index = PyLong_FromSsize_t(start);
    if (!index)
        return NULL;
    PyObject *part = slice(text, index);
    Py_DECREF(index);
    return part;
}

/* Whether x == y[-len(x):]; -1 on error. */
static int is_tail(PyObject *x, PyObject *y)
{
    /* With x "3456" and y "123456", n is 4 and y[-4:] is "3456", so they match. A longer x fails
       because the slice stops at the front of y. An empty x gives y[0:], all of y, and so matches
       only an empty y, unlike str.endswith. */
    Py_ssize_t n = PyObject_Length(x);
    if (n < 0)
        return -1;
    PyObject *end = slice_at(y, -n);
    if (!end)
        return -1;
    int equal = PyObject_RichCompareBool(x, end, Py_EQ);
    Py_DECREF(end);
    return equal;
}

static int equals_str(PyObject *value, const char *text)
{
    PyObject *s = PyUnicode_FromString(text);
    if (!s)
        return -1;
    int equal = PyObject_RichCompareBool(value, s, Py_EQ);
    Py_DECREF(s);
    return equal;
}

/* (code, texts) with the code read from the class now; steals texts. */
static PyObject *outcome(const char *code, PyObject *texts)
{
    if (!texts)
        return NULL;
    /* The lookup at each call means the number returned is whatever the class attribute holds now.
       texts must be released on this failure too, since the caller has already given its reference
       away. */
    PyObject *value = PyObject_GetAttrString((PyObject *)&PlateRecognizerType, code);
    if (!value) {
        Py_DECREF(texts);
        return NULL;
    }
    /* PyTuple_Pack takes its own references, so both of ours are dropped afterwards, whether or
       not the tuple was made. */
    PyObject *result = PyTuple_Pack(2, value, texts);
    Py_DECREF(value);
    Py_DECREF(texts);
    return result;
}

/* A new reference to None, as outcome steals the one it is given. */
static PyObject *none(void)
{
    Py_INCREF(Py_None);
    return Py_None;
}

/* The alphanumeric reduction: pattern_anum.sub("", text). */
static PyObject *alnum(PlateRecognizer *self, PyObject *text)
{
    /* The pattern compiled in plate_new matches runs of anything but ASCII letters and digits, so
       "12-AB 34" becomes "12AB34", and Hangul, kana and kanji vanish as well. */
    return PyObject_CallMethod(self->pattern_anum, "sub", "sO", "", text);
}

/* Appends every element of reg_list that `rule` accepts to ret_texts. The
 * rule returns 1 to append, 0 to pass, -1 on error. */
typedef int (*match_rule)(PlateRecognizer *self, PyObject *reg_text, void *ctx);

/* Texts are appended in list order and duplicates are kept. On an error the texts already appended
   stay in ret_texts, but the caller then gives up the whole comparison. */
static int collect(PlateRecognizer *self, PyObject *reg_list, match_rule rule, void *ctx,
                   PyObject *ret_texts)
{
    PyObject *iter = PyObject_GetIter(reg_list);
    if (!iter)
        return -1;
    PyObject *reg_text;
    while ((reg_text = PyIter_Next(iter))) {
        int take = rule(self, reg_text, ctx);
        /* A failed append is folded into the rule's own -1, so one test below handles both after
           the item is released. */
        if (take > 0)
            take = PyList_Append(ret_texts, reg_text) < 0 ? -1 : 1;
        Py_DECREF(reg_text);
        if (take < 0) {
            Py_DECREF(iter);
            return -1;
        }
    }
    Py_DECREF(iter);
    /* PyIter_Next returns NULL both at the end and on an error; only the pending exception tells
       them apart. */
    return PyErr_Occurred() ? -1 : 0;
}

/* det_text and l_idx are borrowed from the arguments of the call. probe and probe2 are owned:
   country_rules fills them and compare releases them, on failure too. */
typedef struct {
    PyObject *det_text;
    PyObject *l_idx;
    PyObject *probe; /* the rule's precomputed text */
    PyObject *probe2;
    strictness level;
} rule_ctx;

/* The registered text may be the shorter one: "AB3456" is accepted for the reading "12AB3456". It
   runs at every level, before the country is looked at. */
static int rule_tail(PlateRecognizer *self, PyObject *reg_text, void *ctx)
{
    (void)self;
    return is_tail(reg_text, ((rule_ctx *)ctx)->det_text);
}

/* K1: a registered text of more than 8 characters that is a 7-character
 * reading (l_idx 0) with a two-character region name in front. */
static int rule_region(PlateRecognizer *self, PyObject *reg_text, void *ctx)
{
    (void)self;
    rule_ctx *c = ctx;
    Py_ssize_t reg_len = PyObject_Length(reg_text);
    if (reg_len < 0)
        return -1;
    /* The cheap length tests come first. As the rest after two characters must equal a reading of
       7, only a registered text of 9 can succeed: "XX12Y3456" gives "12Y3456". */
    if (reg_len <= 8)
        return 0;
    Py_ssize_t det_len = PyObject_Length(c->det_text);
    if (det_len < 0)
        return -1;
    if (det_len != 7)
        return 0;
    PyObject *zero = PyLong_FromLong(0);
    int at_start = zero ? PyObject_RichCompareBool(c->l_idx, zero, Py_EQ) : -1;
    Py_XDECREF(zero);
    /* Passes on both 0 (l_idx is not zero, no match) and -1 (the comparison raised). */
    if (at_start <= 0)
        return at_start;
    PyObject *rest = slice_at(reg_text, 2);
    if (!rest)
        return -1;
    int equal = PyObject_RichCompareBool(rest, c->det_text, Py_EQ);
    Py_DECREF(rest);
    return equal;
}

/* K2: the large characters' alphanumeric reductions end alike (both ways in
 * compare_normal). */
static int rule_large_kr(PlateRecognizer *self, PyObject *reg_text, void *ctx)
{
    rule_ctx *c = ctx;
    PyObject *reg_anum = alnum(self, reg_text);
    if (!reg_anum)
        return -1;
    /* With probe "3456", a registered reduction "123456" matches at HIGH and NORMAL. The reverse,
       probe "123456" against "3456", counts at NORMAL only. An error (-1) skips the second test
       and is returned as it is. */
    int match = is_tail(c->probe, reg_anum);
    if (match == 0 && c->level == NORMAL)
        match = is_tail(reg_anum, c->probe);
    Py_DECREF(reg_anum);
    return match;
}

/* J1: the large characters, kana and kanji included, end the registered text. */
static int rule_large_jp(PlateRecognizer *self, PyObject *reg_text, void *ctx)
{
    (void)self;
    /* No alnum reduction here, because it would strip the very kana and kanji that have to agree. */
    return is_tail(((rule_ctx *)ctx)->probe, reg_text);
}

/* O2: the reading with its first "D" made "O", or its first "O" made "D". */
static int rule_swap(PlateRecognizer *self, PyObject *reg_text, void *ctx)
{
    (void)self;
    rule_ctx *c = ctx;
    /* For the reading "AO1234", probe is the reading unchanged, as it has no "D", and probe2 is
       "AD1234"; a registered "AD1234" is accepted by the second comparison. An error in the first
       is not overwritten by the second. */
    int equal = PyObject_RichCompareBool(c->probe, reg_text, Py_EQ);
    if (equal == 0)
        equal = PyObject_RichCompareBool(c->probe2, reg_text, Py_EQ);
    return equal;
}

/* Runs `rule` over reg_list; returns the matched outcome when something was
 * collected, NULL with no error set when nothing was (the caller goes on). */
static PyObject *try_rule(PlateRecognizer *self, PyObject *reg_list, match_rule rule,
                          rule_ctx *ctx, PyObject *ret_texts, int *failed)
{
    if (collect(self, reg_list, rule, ctx, ret_texts) < 0) {
        *failed = 1;
        return NULL;
    }
    /* Nothing collected leaves the list empty, which is why country_rules can hand the same
       ret_texts to the next rule. */
    if (PyList_GET_SIZE(ret_texts) == 0)
        return NULL;
    /* outcome steals a reference, while compare still releases its own at the end. */
    Py_INCREF(ret_texts);
    return outcome("RET_MATCHED", ret_texts);
}

static PyObject *replace(PyObject *text, const char *from, const char *to, Py_ssize_t count)
{
    /* A count of -1 replaces every occurrence, 1 only the first. */
    return PyObject_CallMethod(text, "replace", "ssn", from, to, count);
}

/* The fall-back of compare_normal: the registered list itself when it is
 * not empty. */
static PyObject *fall_back(PyObject *reg_list, strictness level)
{
    if (level == NORMAL) {
        int truth = PyObject_IsTrue(reg_list);
        if (truth < 0)
            return NULL;
        if (truth) {
            /* The caller of the Python method receives this very list object, not a copy, unlike
               the fresh list the rules collect into. */
            Py_INCREF(reg_list);
            return outcome("RET_MATCHED", reg_list);
        }
    }
    return outcome("RET_UNMATCHED", none());
}

static PyObject *country_rules(PlateRecognizer *self, rule_ctx *ctx, PyObject *reg_list,
                               PyObject *reg_d_dict, PyObject *ret_texts)
{
    int failed = 0;
    PyObject *found;
    /* An unset country is compared as None, which equals neither code and so takes the O/D branch
       at the end. */
    PyObject *country = self->country ? self->country : Py_None;
    int korea = equals_str(country, "KR");
    if (korea < 0)
        return NULL;
    if (korea) {
        found = try_rule(self, reg_list, rule_region, ctx, ret_texts, &failed);
        if (found || failed)
            return found;
        /* The region rule is the only country rule that VERY_HIGH gets; for other countries it
           leaves further down before any rule has run. */
        if (ctx->level == VERY_HIGH)
            return outcome("RET_UNMATCHED", none());
        /* l_idx is where the large characters start. They are cut out first and reduced
           afterwards, since reducing first would shift the index. */
        PyObject *ldet = slice(ctx->det_text, ctx->l_idx);
        ctx->probe = ldet ? alnum(self, ldet) : NULL;
        Py_XDECREF(ldet);
        if (!ctx->probe)
            return NULL;
        found = try_rule(self, reg_list, rule_large_kr, ctx, ret_texts, &failed);
        if (found || failed)
            return found;
        return fall_back(reg_list, ctx->level);
    }
    if (ctx->level == VERY_HIGH)
        return outcome("RET_UNMATCHED", none());
    int japan = equals_str(country, "JP");
    if (japan < 0)
        return NULL;
    if (japan) {
        ctx->probe = slice(ctx->det_text, ctx->l_idx);
        if (!ctx->probe)
            return NULL;
        found = try_rule(self, reg_list, rule_large_jp, ctx, ret_texts, &failed);
        if (found || failed)
            return found;
        return fall_back(reg_list, ctx->level);
    }
    /* Making every "O" a "D" gives one key for all O/D spellings, so "OD1234" and "DO1234" both
       look up "DD1234". */
    PyObject *ddet = replace(ctx->det_text, "O", "D", -1);
    if (!ddet)
        return NULL;
    int known = PySequence_Contains(reg_d_dict, ddet);
    if (known <= 0) {
        Py_DECREF(ddet);
        return known < 0 ? NULL : outcome("RET_UNMATCHED", none());
    }
    /* Both texts start from det_text, not from each other, so each differs from the reading in at
       most one character. d1 goes into ctx->probe2 even when the second replace fails, so compare
       releases it. */
    PyObject *d1 = replace(ctx->det_text, "O", "D", 1);
    ctx->probe = d1 ? replace(ctx->det_text, "D", "O", 1) : NULL; /* o1det_text */
    ctx->probe2 = d1;
    PyObject *d_list = ctx->probe ? PyObject_GetItem(reg_d_dict, ddet) : NULL;
    Py_DECREF(ddet);
    if (!d_list)
        return NULL;
    /* Searches the texts under the O/D key, not the last-four list. For "DD1234" the probes are
       "OD1234" and "DD1234", so a registered "OO1234" is not accepted by the rule; at NORMAL the
       fall-back still returns the list holding it. */
    found = try_rule(self, d_list, rule_swap, ctx, ret_texts, &failed);
    if (!found && !failed)
        found = fall_back(d_list, ctx->level);
    Py_DECREF(d_list);
    return found;
}

static PyObject *compare(PlateRecognizer *self, PyObject *args, PyObject *kwds,
                         const char *name, strictness level)
{
    static const char *const kwlist[] = {"det_text", "corr", "l_idx", "reg_lps_dict",
                                         "reg_d_dict", "reg_l4_dict", NULL};
    PyObject *a[6];
    if (rec_parse_args(name, args, kwds, kwlist, 6, a) < 0)
        return NULL;
    PyObject *det_text = a[0], *corr = a[1], *reg_lps_dict = a[3], *reg_d_dict = a[4];
    PyObject *reg_l4_dict = a[5];
    /* This comes before the exact lookup, so at the two stricter levels a corr equal to 0 asks for
       a retry even when the text is registered. */
    if (level != NORMAL) {
        PyObject *zero = PyLong_FromLong(0);
        int retry = zero ? PyObject_RichCompareBool(corr, zero, Py_EQ) : -1;
        Py_XDECREF(zero);
        if (retry < 0)
            return NULL;
        if (retry)
            return outcome("RET_RETRY", none());
    }
    int exact = PySequence_Contains(reg_lps_dict, det_text);
    if (exact < 0)
        return NULL;
    if (exact)
        return outcome("RET_MATCHED", Py_BuildValue("[O]", det_text));
    /* A reading shorter than four characters is used whole as the key. */
    PyObject *l4_text = slice_at(det_text, -4);
    if (!l4_text)
        return NULL;
    int known = PySequence_Contains(reg_l4_dict, l4_text);
    PyObject *reg_list = known > 0 ? PyObject_GetItem(reg_l4_dict, l4_text) : NULL;
    Py_DECREF(l4_text);
    /* With no registered text under this ending the answer is unmatched at every level; NORMAL's
       fall-back and the O/D lookup are never reached. */
    if (known <= 0)
        return known < 0 ? NULL : outcome("RET_UNMATCHED", none());
    if (!reg_list)
        return NULL;
    PyObject *ret_texts = PyList_New(0);
    /* The probes start as NULL so that the releases below hold for every path, including those
       that never fill them. */
    rule_ctx ctx = {det_text, a[2], NULL, NULL, level};
    PyObject *result = NULL;
    int failed = 0;
    if (ret_texts) {
        result = try_rule(self, reg_list, rule_tail, &ctx, ret_texts, &failed);
        if (!result && !failed)
            result = country_rules(self, &ctx, reg_list, reg_d_dict, ret_texts);
    }
    Py_XDECREF(ctx.probe);
    Py_XDECREF(ctx.probe2);
    Py_XDECREF(ret_texts);
    Py_DECREF(reg_list);
    return result;
}

PyObject *platerec_compare_very_high(PlateRecognizer *self, PyObject *args, PyObject *kwds)
{
    return compare(self, args, kwds, "compare_very_high", VERY_HIGH);
}

PyObject *platerec_compare_high(PlateRecognizer *self, PyObject *args, PyObject *kwds)
{
    return compare(self, args, kwds, "compare_high", HIGH);
}

PyObject *platerec_compare_normal(PlateRecognizer *self, PyObject *args, PyObject *kwds)
{
    return compare(self, args, kwds, "compare_normal", NORMAL);
}
