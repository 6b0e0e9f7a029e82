/* One QC session: QC mode check, module loading, board identity, the
 * connection to the QC server, then rounds of QC start, vendor code and the
 * server's test list on the same connection until a round ends it. */
#include "app_qc.h"

#include <boardparam.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define CONNECT_RETRY_MS 3000
#define SETTLE_MS 5000
#define MODULE_DIR "/KESTO/driver/platform/board/"

static const char *const modules[] = { "alarm_in", "alarm_out", "buzzer", "drv_ext", "key", "led" };
static const char *const who = "main";

static void load_modules(void)
{
	for (size_t i = 0; i < sizeof(modules) / sizeof(modules[0]); i++) {
		char file[128];
		char path[512];
		snprintf(file, sizeof(file), MODULE_DIR "%s.ko", modules[i]);
		const char *argv[] = { "insmod", qc_path(path, sizeof(path), file), NULL };
		struct qc_command command = { argv, NULL, NULL, 0 };
		qc_sys()->run(&command, NULL, qc_sys()->ctx);
	}
}

/* A connected socket to the server, retrying every 3 s; -1 when no socket
 * can be made. A failed connect leaves the socket unusable, so every try
 * takes a new one. */
static int connect_server(void)
{
	struct sockaddr_in server;
	memset(&server, 0, sizeof(server));
	server.sin_family = AF_INET;
	server.sin_port = htons((uint16_t)qc_sys()->port);
	int have_address = inet_pton(AF_INET, qc_board.server_ip, &server.sin_addr) == 1;
	for (;;) {
		int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (sock < 0) {
			printf("\33[33m [%s] Create Socket Fail\33[0m\n", who);
			return -1;
		}
		if (have_address && connect(sock, (struct sockaddr *)&server, sizeof(server)) == 0)
			return sock;
		close(sock);
		printf("\033[33m [%s] Connect Fail\033[0m\n", who);
		qc_sleep_ms(CONNECT_RETRY_MS);
	}
}

/* Sends QC start until a QC-start reply came; 0 when the link is gone. */
static int qc_start(int sock, QC_PACKET *reply)
{
	char identity[3 * QC_ID_MAX + 4];
	snprintf(identity, sizeof(identity), "%s^%s^%s", qc_board.board_type, qc_board.ethaddr,
		 qc_board.fw_ver);
	for (;;) {
		printf("\33[33m [%s] QC_START Packet Sending..\33[0m\n", who);
		if (sendPacket(sock, QC_CODE_START, 0, 0, identity, (int)strlen(identity), NULL, 0) &&
		    recvPacket(sock, reply) && reply->code == QC_CODE_START)
			return 1;
		if (qc_link_lost())
			return 0;
	}
}

/* Asks for the vendor code, stores it and reports the outcome. 1 goes on
 * with the tests, 0 ends the session. */
static int vendor_code(int sock)
{
	QC_PACKET reply;
	for (;;) {
		if (!sendPacket(sock, QC_CODE_VCODE_WRITE, 0, QC_RESULT_ASK, NULL, 0, NULL, 0))
			printf("\33[33m [%s] Fail QC_CODE_VCODE_WRITE \33[0m\n", who);
		else if (!recvPacket(sock, &reply))
			printf("\33[33m [%s] Fail recv QC_CODE_VCODE_WRITE, retry\33[0m\n", who);
		else if (reply.code == QC_CODE_VCODE_WRITE)
			break;
		if (qc_link_lost())
			return 0;
	}

	char vendor[QC_DATA_SIZE];
	qc_data_text(reply.data1, vendor, sizeof(vendor));
	if (strcmp(vendor, "NONE") == 0) {
		printf("\33[33m [%s] Don't Write Vcode!! please select vendor and reboot equipment \33[0m\n",
		       who);
		return 0;
	}
	char stored[BOARDPARAM_VENDOR_MAX];
	boardparam_get_vendor(stored);
	printf("\33[33m [%s] OLD vendor %s\33[0m\n", who, stored);
	printf("\33[33m [%s] New vendor %s\33[0m\n", who, vendor);
	boardparam_set_vendor(vendor);
	boardparam_get_vendor(stored);
	int result = strcmp(stored, vendor) == 0 ? QC_RESULT_PASS : QC_RESULT_FAIL;
	if (result == QC_RESULT_PASS)
		printf("\33[33m [%s] Success QC_CODE_VCODE_WRITE \33[0m\n", who);
	else
		printf("\33[33m [%s] Fail QC_CODE_VCODE_WRITE \33[0m\n", who);
	if (!sendPacket(sock, QC_CODE_VCODE_WRITE, 0, result, NULL, 0, NULL, 0)) {
		printf("\33[33m [%s] Fail QC_CODE_VCODE_WRITE \33[0m\n", who);
		return 0;
	}
	return 1;
}

/* Runs the test list; 1 when every test went on, 0 when one ended it. */
static int run_tests(int sock, const uint8_t *tests, int count)
{
	for (int position = 1; position <= count; position++) {
		printf("TEST NUM %d : [%d]\n", tests[position - 1], position);
		int result = testQC(sock, tests[position - 1]);
		if (result == QC_RESULT_FAIL) {
			printf("\33[33m [%s] QC TEST ERROR \33[0m\n", who);
			return 0;
		}
		if (result == QC_RESULT_RESTART) {
			printf("\33[33m [%s] QC TEST RESTART \33[0m\n", who);
			return 0;
		}
		if (result == QC_RESULT_END) {
			printf("\033[33m [%s] QC TEST END \033[0m\n", who);
			return 0;
		}
	}
	return 1;
}

int qc_run(const struct qc_system *sys)
{
	qc_set_system(sys);
	qc_link_reset();
	memset(&qc_board, 0, sizeof(qc_board));

	if (!initQC()) {
		printf("It is not QCMODE\n");
		return 0;
	}
	printf("\033[0;33m %s QC START \033[0;39m\n", who);
	load_modules();
	dev_init();
	cmdline_init();
	qc_sleep_ms(SETTLE_MS);

	int sock = connect_server();
	if (sock >= 0) {
		for (;;) {
			QC_PACKET reply;
			uint8_t tests[255];
			if (!qc_start(sock, &reply))
				break;
			int count = qc_test_list(&reply, tests);
			if (count == 0) {
				printf("\33[33m [%s] Fail TEST is %d \33[0m\n", who, count);
				break;
			}
			if (!vendor_code(sock) || !run_tests(sock, tests, count))
				break;
		}
		close(sock);
	}
	dev_close();
	fflush(stdout);
	return 0;
}
