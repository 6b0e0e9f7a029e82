/* QC packets: 2052 bytes, the same layout both ways (code, test, result,
 * data area 1 at 3, a spare byte, data area 2 at 1028). The reader collects
 * one packet from any fragmentation; a closed or failed connection marks the
 * link lost so the session ends instead of retrying. */
#include "app_qc.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

/* Converts between QC_PACKET and its wire form and moves whole packets over the socket. sendPacket
   fills and encodes a packet and loops until send has taken it all; recvPacket lets qc_read_packet
   gather the bytes through socket_read and decode them. Both share link_lost: once it is set they
   return 0 without using the socket, until qc_link_reset clears it for a new session. The other
   functions pick the test list, text or time out of a packet already decoded. */
static atomic_int link_lost;

int qc_link_lost(void)
{
	return atomic_load(&link_lost);
}

void qc_link_reset(void)
{
	atomic_store(&link_lost, 0);
}

void qc_encode_packet(const QC_PACKET *packet, uint8_t wire[QC_PACKET_SIZE])
{
	/* Clearing first gives the spare byte a fixed 0: area 1 covers 3 to 1026 and area 2 covers
	   1028 to 2051, so nothing else writes 1027. */
	memset(wire, 0, QC_PACKET_SIZE);
	wire[0] = packet->code;
	wire[1] = packet->test;
	wire[2] = packet->result;
	memcpy(wire + QC_DATA1_OFFSET, packet->data1, QC_DATA_SIZE);
	memcpy(wire + QC_DATA2_OFFSET, packet->data2, QC_DATA_SIZE);
}

void qc_decode_packet(const uint8_t wire[QC_PACKET_SIZE], QC_PACKET *out)
{
	out->code = wire[0];
	out->test = wire[1];
	out->result = wire[2];
	memcpy(out->data1, wire + QC_DATA1_OFFSET, QC_DATA_SIZE);
	memcpy(out->data2, wire + QC_DATA2_OFFSET, QC_DATA_SIZE);
}

int qc_read_packet(qc_read_fn read_fn, void *ctx, QC_PACKET *out)
{
	uint8_t wire[QC_PACKET_SIZE];
	size_t have = 0;
	while (have < QC_PACKET_SIZE) {
		/* Asks only for the missing bytes, so nothing of the next packet is consumed: after 1500
		   bytes it asks for at most 552. */
		long n = read_fn(ctx, wire + have, QC_PACKET_SIZE - have);
		/* A count above the request is refused as well, since it would push have past the end of
		   wire. On this exit out is untouched. */
		if (n <= 0 || (size_t)n > QC_PACKET_SIZE - have)
			return 0;
		have += (size_t)n;
	}
	qc_decode_packet(wire, out);
	return 1;
}

int qc_test_list(const QC_PACKET *reply, uint8_t tests[255])
{
	/* The count is a single byte, so it cannot exceed the 255 places in tests. Data starting 2, 5,
	   7 gives count 2 and tests 5 and 7. */
	int count = reply->data1[0];
	memcpy(tests, reply->data1 + 1, (size_t)count);
	return count;
}

void qc_data_text(const uint8_t data[QC_DATA_SIZE], char *out, size_t size)
{
	if (size == 0)
		return;
	size_t length = 0;
	/* Both bounds are tested before data[length] is read, because a completely filled area has no
	   0 to stop at. */
	while (length < QC_DATA_SIZE && length < size - 1 && data[length])
		length++;
	memcpy(out, data, length);
	out[length] = '\0';
}

static int32_t le32(const uint8_t *at)
{
	/* Assembled bytewise, so neither host byte order nor alignment matters. Bytes 24, 0, 0, 0 give
	   24; four 255s give -1, which the range check rejects. */
	return (int32_t)((uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 |
			 (uint32_t)at[3] << 24);
}

void qc_rtc_time_of(const QC_PACKET *reply, struct qc_rtc_time *out)
{
	const uint8_t *at = reply->data2;
	out->years = le32(at);
	out->month = le32(at + 4);
	out->day = le32(at + 8);
	out->hour = le32(at + 12);
	out->minute = le32(at + 16);
	out->second = le32(at + 20);
}

int qc_rtc_time_valid(const struct qc_rtc_time *t)
{
	/* Second 60 is allowed for a leap second. */
	return t->years >= 0 && t->years <= 99 && t->month >= 1 && t->month <= 12 && t->day >= 1 &&
	       t->day <= 31 && t->hour >= 0 && t->hour <= 23 && t->minute >= 0 && t->minute <= 59 &&
	       t->second >= 0 && t->second <= 60;
}

int sendPacket(int socket, int code, int test, int result, const void *data1, int length1,
	       const void *data2, int length2)
{
	QC_PACKET packet;
	memset(&packet, 0, sizeof(packet));
	packet.code = (uint8_t)code;
	packet.test = (uint8_t)test;
	packet.result = (uint8_t)result;
	/* Longer input is cut to 1024 bytes; a null pointer or a length of 0 or less leaves the area
	   zeroed. */
	if (data1 && length1 > 0)
		memcpy(packet.data1, data1, length1 < QC_DATA_SIZE ? (size_t)length1 : QC_DATA_SIZE);
	if (data2 && length2 > 0)
		memcpy(packet.data2, data2, length2 < QC_DATA_SIZE ? (size_t)length2 : QC_DATA_SIZE);
	uint8_t wire[QC_PACKET_SIZE];
	qc_encode_packet(&packet, wire);

	size_t sent = 0;
	while (!qc_link_lost() && sent < QC_PACKET_SIZE) {
		/* MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. */
		ssize_t n = send(socket, wire + sent, QC_PACKET_SIZE - sent, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		/* A partly sent packet would leave the peer out of step with packet boundaries, so the
		   link is given up rather than retried. */
		if (n <= 0) {
			atomic_store(&link_lost, 1);
			break;
		}
		sent += (size_t)n;
	}
	if (sent < QC_PACKET_SIZE) {
		printf("FAIL SEND PACKET\n");
		return 0;
	}
	printf("sendPacket code[%d], test[%d] result[%d]\n", code, test, result);
	if (data1 && length1 > 0) {
		int shown = length1 < QC_DATA_SIZE ? length1 : QC_DATA_SIZE;
		/* The precision bounds the print, as the data need not end in a 0 byte. */
		printf("data[%.*s]\n", shown, (const char *)packet.data1);
	}
	return 1;
}

static long socket_read(void *ctx, void *buf, size_t size)
{
	int socket = *(const int *)ctx;
	for (;;) {
		ssize_t n = recv(socket, buf, size, 0);
		/* Retried here because qc_read_packet takes any negative count as the end of the link. */
		if (n < 0 && errno == EINTR)
			continue;
		return (long)n;
	}
}

int recvPacket(int socket, QC_PACKET *out)
{
	/* Received into a local packet, so the caller's copy keeps its old content on failure. */
	QC_PACKET packet;
	if (qc_link_lost() || !qc_read_packet(socket_read, &socket, &packet)) {
		atomic_store(&link_lost, 1);
		printf("FAIL RECV PACKET\n");
		return 0;
	}
	*out = packet;
	printf("recvPacket code[%d], test[%d] result[%d]\n", out->code, out->test, out->result);
	if (out->data1[0] != 0)
		printf("data[%d]\n", out->data1[0]);
	return 1;
}
