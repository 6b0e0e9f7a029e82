/* The QC tests: each takes its own measurement or keeps a stimulus running
 * for the operator, and exchanges fixed-size packets with the server until
 * the server has answered for that test. */
#include "app_qc.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* testQC() maps a test number to a check, and the outcome is 1 or 0 from the server's answer,
   except for number 13, which hands back the server's own result value. Measured checks finish
   first and then go through report(); the LED, RS485, buzzer and audio tests keep something active
   while exchange() waits and stop it once that returns. exchange() is the common path for requests
   that need a reply, and it gives up only when qc_link_lost() says so. */
#define EXPECTED_ALARM_ON 0x3
#define EXPECTED_ALARM_OFF 0xC
#define KEY_READS 100
#define USB_DEVICES_NEEDED 2
/* All four bytes are 0xFF, so the byte check in networkTestQC() fails the test without looking at
   get_ip()'s return value. */
#define REQUEST_FAILED_ADDRESS 0xFFFFFFFFu

static atomic_int m_led;
static atomic_int m_rs485;

/* Each mask keeps the earlier bits and adds one: bit 2, then 1, 21, 22 and 23. */
static const uint32_t led_pattern[] = { 0x4, 0x6, 0x200006, 0x600006, 0xE00006 };

/* Sends (test, result) until the send succeeded and a reply for the same
 * test arrived; line (when given) is printed before each send. 1 with the
 * reply, 0 once the connection is gone. */
static int exchange(int socket, int test, int result, const char *line, QC_PACKET *reply)
{
	for (;;) {
		if (line)
			printf("%s\n", line);
		/* A failed send skips the receive. A reply with another code or test number is dropped and
		   the request goes out again, so the server can see the same packet more than once. */
		if (sendPacket(socket, QC_CODE_TEST, test, result, NULL, 0, NULL, 0) &&
		    recvPacket(socket, reply) && reply->code == QC_CODE_TEST && reply->test == test)
			return 1;
		if (qc_link_lost())
			return 0;
	}
}

/* A self-measured test: report r, done when the server accepts. */
static int report(int socket, int test, int r, const char *ok_line, const char *fail_line,
		  QC_PACKET *reply)
{
	/* The outcome is the server's verdict, not r: a measured 0 that the server accepts still
	   returns 1, and any other answer ends the test with 0. */
	return exchange(socket, test, r, r ? ok_line : fail_line, reply) &&
	       reply->result == QC_RESULT_ACCEPTED;
}

static int rtc_exchange(int socket)
{
	QC_PACKET reply;
	do {
		if (!exchange(socket, 1, QC_RESULT_ASK, NULL, &reply))
			return 0;
	} while (reply.result != QC_RESULT_ASK);
	struct qc_rtc_time time;
	qc_rtc_time_of(&reply, &time);
	int r = rtcTestQC(&time);
	/* The clock is tested once; after a refusal the same r is sent again until the server accepts
	   or the link is lost. */
	do {
		if (!exchange(socket, 1, r, r ? "RTC OK Packet Sending.." : "RTC FAIL Packet Sending..",
			      &reply))
			return 0;
	} while (reply.result != QC_RESULT_ACCEPTED);
	return 1;
}

/* Both states must match: 0x3 is inputs 0 and 1 with the output on, 0xC is inputs 2 and 3 with it
   off. Inputs stuck at one value therefore fail, and a failed read counts as 0, which matches
   neither. */
int alarmTestQC(void)
{
	uint32_t on_value = 0;
	uint32_t off_value = 0;
	dev_alarm_out_ch_on_off(0, 1);
	qc_sleep_ms(1000);
	if (!dev_alarm_in_get_curr_value(&on_value))
		on_value = 0;
	printf("\033[32m [%s] 1.sensor val = 0x%x\033[0m\n", __func__, on_value);
	dev_alarm_out_ch_on_off(0, 0);
	qc_sleep_ms(1000);
	if (!dev_alarm_in_get_curr_value(&off_value))
		off_value = 0;
	printf("\033[32m [%s] 2.sensor val = 0x%x\033[0m\n", __func__, off_value);
	return on_value == EXPECTED_ALARM_ON && off_value == EXPECTED_ALARM_OFF;
}

int get_ip(const char *ifname, uint32_t *address)
{
	if (qc_sys()->get_ipv4(ifname, address, qc_sys()->ctx) != 0) {
		*address = REQUEST_FAILED_ADDRESS;
		return 0;
	}
	return 1;
}

int networkTestQC(void)
{
	uint32_t address = 0;
	get_ip("eth0", &address);
	printf("0x%x\n", address);
	for (int i = 0; i < 4; i++)
		if (((address >> (8 * i)) & 0xFFu) == 0xFFu)
			return 0;

	int on_eth0 = strcmp(qc_board.board_type, "3519A") == 0 ||
		      strcmp(qc_board.board_type, "3519A_2") == 0;
	const char *ifname = on_eth0 ? "eth0" : "eth1";
	const char *argv[] = { "ifconfig", ifname, "up", NULL };
	struct qc_command command = { argv, NULL, NULL, 0 };
	qc_sys()->run(&command, NULL, qc_sys()->ctx);
	qc_sleep_ms(5000);

	char carrier[64];
	char path[512];
	snprintf(carrier, sizeof(carrier), "/sys/class/net/%s/carrier", ifname);
	FILE *file = fopen(qc_path(path, sizeof(path), carrier), "re");
	if (!file) {
		printf("%s open fail\n", path);
		return 0;
	}
	int c = fgetc(file);
	fclose(file);
	/* Linux refuses to read carrier while the interface is down, which shows up here as EOF. */
	if (c == EOF)
		return 0;
	printf("LINK [%d]\n", c - '0');
	/* '0' is 0x30 and '1' is 0x31, so the lowest bit of the character is the link state. */
	return (c & 1) == 1;
}

/* Runs hdparm on device with its output in file; pass when it wrote any. */
static int disk_test(const char *device, const char *file)
{
	char path[512];
	qc_path(path, sizeof(path), file);
	const char *argv[] = { "hdparm", "-tT", device, NULL };
	struct qc_command command = { argv, NULL, path, 0 };
	qc_sys()->run(&command, NULL, qc_sys()->ctx);
	struct stat st;
	int pass = stat(path, &st) == 0 && st.st_size > 0;
	/* Removed on pass and fail alike, so that output left from this run can't make a later one
	   pass. */
	unlink(path);
	return pass;
}

int sdcardTestQC(void)
{
	return disk_test("/dev/mmcblk1", "/tmp/sdcard.txt");
}

int ssdTestQC(void)
{
	return disk_test("/dev/nvme0n1", "/tmp/ssd.txt");
}

int usbTestQC(void)
{
	int count = qc_usb_device_count();
	printf("USB COUNTE : %d\n", count);
	return count >= USB_DEVICES_NEEDED;
}

/* Polls once a second and returns at the first read of exactly 1; without a key press it blocks
   for about 100 seconds before failing. */
int keyTestQC(void)
{
	for (int read = 0; read < KEY_READS; read++) {
		uint32_t pressed = 0;
		if (dev_key_get_result(&pressed) && pressed == 1)
			return 1;
		qc_sleep_ms(1000);
	}
	return 0;
}

void *ledTestQC_thread(void *arg)
{
	(void)arg;
	/* The flag is read once per cycle, so a stop takes effect after the current one: 5 x 100 ms
	   plus two pauses of 1000 ms, about 2.5 s at most. The cycle ends with mask 0, which leaves
	   the LEDs off. */
	while (!atomic_load(&m_led)) {
		for (size_t i = 0; i < sizeof(led_pattern) / sizeof(led_pattern[0]); i++) {
			dev_led_cntl_mask(led_pattern[i]);
			qc_sleep_ms(100);
		}
		qc_sleep_ms(1000);
		dev_led_cntl_mask(0);
		qc_sleep_ms(1000);
	}
	return NULL;
}

static void *rs485_thread(void *arg)
{
	(void)arg;
	while (!atomic_load(&m_rs485)) {
		dev_drv_ext_rs485_rtsn(1);
		qc_sleep_ms(1000);
		dev_drv_ext_rs485_rtsn(0);
		qc_sleep_ms(1000);
	}
	return NULL;
}

/* Keeps fn running on a thread while the server judges; flag stops it. */
static int stimulus_test(int socket, int test, const char *line, void *(*fn)(void *),
			 atomic_int *flag)
{
	pthread_t thread;
	QC_PACKET reply;
	/* Cleared before the thread starts, because an earlier run left it at 1 and the thread would
	   quit at once. */
	atomic_store(flag, 0);
	int started = pthread_create(&thread, NULL, fn, NULL) == 0;
	int ok = exchange(socket, test, QC_RESULT_OPERATOR, line, &reply);
	/* Has to come before the join, which would otherwise wait forever; the join keeps the stimulus
	   from running into the next test. */
	atomic_store(flag, 1);
	if (started)
		pthread_join(thread, NULL);
	return ok && reply.result == QC_RESULT_ACCEPTED;
}

int ledTestQC(int socket)
{
	return stimulus_test(socket, 6, "sending led test packet..", ledTestQC_thread, &m_led);
}

int rs485TestQC(int socket)
{
	return stimulus_test(socket, 7, "sending rs485 test packet..", rs485_thread, &m_rs485);
}

static int key_test(int socket)
{
	QC_PACKET reply;
	/* Announces the key test without waiting for a reply; polling starts once this send has
	   succeeded. */
	while (!sendPacket(socket, QC_CODE_TEST, 8, QC_RESULT_OPERATOR, NULL, 0, NULL, 0)) {
		printf("send Key test Packet fail!\n");
		if (qc_link_lost())
			return 0;
	}
	return report(socket, 8, keyTestQC(), "KEY OK Packet Sending..", "KEY FAIL Packet Sending..",
		      &reply);
}

static int buzzer_test(int socket)
{
	QC_PACKET reply;
	dev_buzzer_on_off(1);
	int ok = exchange(socket, 10, QC_RESULT_ASK, "Sending Buzzer test packet..", &reply);
	dev_buzzer_on_off(0);
	return ok && reply.result == QC_RESULT_ACCEPTED;
}

static int audio_test(int socket)
{
	QC_PACKET reply;
	char dir[512];
	long pid = 0;
	printf("audio_sample_start\n");
	const char *argv_3519a[] = { "./sample_audio_3519a", NULL };
	const char *argv_other[] = { "./sample_audio", "0", NULL };
	struct qc_command command = {
		strcmp(qc_board.board_type, "3519A_2") == 0 ? argv_3519a : argv_other,
		qc_path(dir, sizeof(dir), "/KESTO/data/qc/"), NULL, 1
	};
	int started = qc_sys()->run(&command, &pid, qc_sys()->ctx) == 0 && pid > 0;
	int ok = exchange(socket, 12, QC_RESULT_OPERATOR, "sending audio test packet..", &reply);
	if (started)
		qc_sys()->stop(pid, qc_sys()->ctx);
	return ok && reply.result == QC_RESULT_ACCEPTED;
}

int testQC(int socket, int test)
{
	QC_PACKET reply;
	int ok;
	switch (test) {
	case 1:
		printf("===== QC TEST RTC =====\n");
		return rtc_exchange(socket);
	case 2:
		printf("===== QC TEST ALARM ======\n");
		return report(socket, 2, alarmTestQC(), "ALARM OK Packet Sending..",
			      "ALARM FAIL Packet Sending..", &reply);
	case 3:
		printf("===== QC TEST NETWORK =====\n");
		return report(socket, 3, networkTestQC(), "NETORK OK Packet Sending..",
			      "NETWORK FAIL Packet Sending..", &reply);
	case 4:
		printf("===== QC TEST SDCARD =====\n");
		return report(socket, 4, sdcardTestQC(), "SDCARD OK Packet Sending..",
			      "SDCARD FAIL Packet Sending..", &reply);
	case 6:
		printf("===== QC TEST LED =====\n");
		return ledTestQC(socket);
	case 7:
		printf("===== QC TEST RS485 =====\n");
		return rs485TestQC(socket);
	case 8:
		printf("===== QC TEST KEY =====\n");
		return key_test(socket);
	case 9:
		printf("===== QC TEST USB =====\n");
		ok = usbTestQC();
		if (!exchange(socket, 9, ok, ok ? "USB OK Packet Sending.." : "USB FAIL Packet Sending..",
			      &reply))
			return 0;
		if (reply.result != QC_RESULT_ACCEPTED)
			printf("USB TEST cResult = %d\n", reply.result);
		return reply.result == QC_RESULT_ACCEPTED;
	case 10:
		printf("===== QC TEST BUZZER =====\n");
		return buzzer_test(socket);
	case 11:
		printf("===== QC TEST SSD =====\n");
		return report(socket, 11, ssdTestQC(), "SSD OK Packet Sending..",
			      "SSD FAIL Packet Sending..", &reply);
	case 12:
		printf("===== QC TEST AUDIO =====\n");
		return audio_test(socket);
	case 13:
		/* The caller gets the server's number unchanged, so values other than 0 and 1 are
		   possible; 0 is also the result for a lost link. */
		return exchange(socket, 13, QC_RESULT_OPERATOR, NULL, &reply) ? reply.result : 0;
	default:
		return 0;
	}
}
