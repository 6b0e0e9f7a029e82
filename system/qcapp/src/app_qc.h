/* qcapp: the factory quality check. One run is one QC session against the
 * QC server named on the QC disk's marker file; the server picks the tests.
 * Everything the program touches outside itself (paths, commands, mounts,
 * sleeps, the interface address) goes through struct qc_system, so tests run
 * a whole session without touching the machine. */
#ifndef APP_QC_H
#define APP_QC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- QC packets ------------------------------------------------------- */
#define QC_PACKET_SIZE 2052
#define QC_DATA_SIZE 1024
#define QC_DATA1_OFFSET 3
#define QC_DATA2_OFFSET 1028
#define QC_SERVER_PORT 5555

enum { QC_CODE_START = 0, QC_CODE_TEST = 1, QC_CODE_VCODE_WRITE = 2 };
enum {
	QC_RESULT_FAIL = 0,
	QC_RESULT_PASS = 1,
	QC_RESULT_ASK = 2,
	QC_RESULT_RESTART = 3,
	QC_RESULT_ACCEPTED = 4,
	QC_RESULT_END = 5,
	QC_RESULT_OPERATOR = 255
};

typedef struct {
	uint8_t code;
	uint8_t test;
	uint8_t result;
	uint8_t data1[QC_DATA_SIZE];
	uint8_t data2[QC_DATA_SIZE];
} QC_PACKET;

/* Reads up to size bytes into buf: the count read, 0 at the end of the
 * stream, negative on failure. */
typedef long (*qc_read_fn)(void *ctx, void *buf, size_t size);
/* Collects exactly one packet from fragments. 1, or 0 when the stream ended
 * or failed first. */
int qc_read_packet(qc_read_fn read_fn, void *ctx, QC_PACKET *out);
void qc_encode_packet(const QC_PACKET *packet, uint8_t wire[QC_PACKET_SIZE]);
void qc_decode_packet(const uint8_t wire[QC_PACKET_SIZE], QC_PACKET *out);

/* Test list of a QC-start reply: count (0 ends the session), numbers in run
 * order. */
int qc_test_list(const QC_PACKET *reply, uint8_t tests[255]);
/* Data area 1 as a text: copied up to its first 0 byte, at most size - 1. */
void qc_data_text(const uint8_t data[QC_DATA_SIZE], char *out, size_t size);

/* RTC time data of the first RTC reply. */
struct qc_rtc_time {
	int32_t years; /* since 2000 */
	int32_t month; /* 1 to 12 */
	int32_t day;
	int32_t hour;
	int32_t minute;
	int32_t second;
};
void qc_rtc_time_of(const QC_PACKET *reply, struct qc_rtc_time *out);
/* 1 when every field is in its calendar range. */
int qc_rtc_time_valid(const struct qc_rtc_time *time);

/* sendPacket: 1 sent, 0 failed. recvPacket: 1 received, 0 failed. Once the
 * peer has closed or the connection failed, both fail at once and
 * qc_link_lost() is true. */
int sendPacket(int socket, int code, int test, int result, const void *data1, int length1,
	       const void *data2, int length2);
int recvPacket(int socket, QC_PACKET *out);
int qc_link_lost(void);
void qc_link_reset(void);

/* ---- the outside world ------------------------------------------------ */
struct qc_command {
	const char *const *argv; /* program and arguments, NULL-ended */
	const char *cwd;         /* NULL: unchanged */
	const char *output;      /* standard output into this file; NULL: unchanged */
	int background;          /* 1: do not wait, give the pid */
};

struct qc_system {
	const char *root; /* prefix of every path; "" on the board */
	int port;         /* QC server port */
	/* Runs a command: its exit status (-1 when it could not run); a
	 * background command gives 0 and its pid in *pid. */
	int (*run)(const struct qc_command *command, long *pid, void *ctx);
	/* Stops a background command (interrupt, then waits for it). */
	void (*stop)(long pid, void *ctx);
	int (*mount)(const char *source, const char *target, const char *fstype, void *ctx);
	int (*umount)(const char *target, void *ctx);
	void (*sleep_ms)(unsigned int ms, void *ctx);
	/* IPv4 address of the interface, first octet in the lowest byte; -1
	 * when the request failed. */
	int (*get_ipv4)(const char *ifname, uint32_t *address, void *ctx);
	void *ctx;
};

/* The machine's own: root "", port 5555, fork/exec, mount(2), nanosleep,
 * SIOCGIFADDR. */
void qc_system_defaults(struct qc_system *sys);
void qc_set_system(const struct qc_system *sys);
const struct qc_system *qc_sys(void);
/* root + path into buf; returns buf. */
char *qc_path(char *buf, size_t size, const char *path);
void qc_sleep_ms(unsigned int ms);

/* ---- board identity and QC mode --------------------------------------- */
#define QC_ID_MAX 32
struct qc_identity {
	char board_type[QC_ID_MAX];
	char model_type[QC_ID_MAX];
	char ethaddr[QC_ID_MAX];
	char fw_ver[QC_ID_MAX];
	char server_ip[QC_ID_MAX];
};
extern struct qc_identity qc_board;

/* Value after key in text, ending at white space or after 31 characters;
 * empty when key is absent. */
void qc_value_after(const char *text, const char *key, char out[QC_ID_MAX]);
/* Board type from a kernel command line. */
void qc_board_type(const char *cmdline, char out[QC_ID_MAX]);
int initQC(void);
/* First USB disk's first partition ("/dev/sdX1") into dev, else empty. */
void get_usb_dev(char *dev, size_t size);
void cmdline_init(void);
/* USB disks under /sys/block plus the mouse nodes 0 and 1 that exist. */
int qc_usb_device_count(void);

/* ---- board devices ---------------------------------------------------- */
void dev_init(void);
void dev_close(void);
int dev_open_alarm_in(void);
int dev_open_alarm_out(void);
int dev_open_buzzer(void);
int dev_open_drv_ext(void);
int dev_open_key(void);
int dev_open_led(void);
int dev_alarm_in_get_curr_value(uint32_t *out);
int dev_alarm_out_ch_on_off(int ch, int on);
int dev_buzzer_on_off(int on);
int dev_key_get_result(uint32_t *out);
int dev_led_cntl_mask(uint32_t mask);
int dev_drv_ext_rs485_rtsn(int is_tx);

/* ---- tests ------------------------------------------------------------ */
/* 1 done, 0 error, or the server's result for test 13. */
int testQC(int socket, int test);
int rtcTestQC(const struct qc_rtc_time *time);
/* Calendar seconds of the RTC read back, or -1. */
long cur_time_return(void);
/* Seconds of the "hwclock -r" text, or -1 when it does not parse. */
long qc_parse_rtc_text(const char *text);
int alarmTestQC(void);
int networkTestQC(void);
int get_ip(const char *ifname, uint32_t *address);
int sdcardTestQC(void);
int usbTestQC(void);
int ssdTestQC(void);
int keyTestQC(void);
int ledTestQC(int socket);
void *ledTestQC_thread(void *arg);
int rs485TestQC(int socket);

/* ---- the session ------------------------------------------------------ */
/* Runs main's sequence with sys; returns 0. */
int qc_run(const struct qc_system *sys);

#ifdef __cplusplus
}
#endif

#endif
