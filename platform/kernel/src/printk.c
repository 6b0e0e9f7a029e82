/* printk of the kernel stand-in: lines go to one in-memory log (level prefix
 * removed) that tests read; KSTANDIN_PRINTK=1 also echoes them to stderr. */
#include "kstandin_internal.h"

#include <stdio.h>
#include <stdlib.h>

static pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
static char *log_text;
static size_t log_length;
static size_t log_capacity;

int printk(const char *fmt, ...)
{
	char line[1024];
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(line, sizeof(line), fmt, args);
	va_end(args);
	if (n < 0)
		return 0;
	const char *text = line;
	if (text[0] == KERN_SOH[0] && text[1] >= '0' && text[1] <= '7')
		text += 2;
	size_t length = strlen(text);

	pthread_mutex_lock(&log_mutex);
	if (log_length + length + 1 > log_capacity) {
		size_t capacity = log_capacity ? log_capacity : 4096;
		while (capacity < log_length + length + 1)
			capacity *= 2;
		char *grown = realloc(log_text, capacity);
		if (!grown) {
			pthread_mutex_unlock(&log_mutex);
			return 0;
		}
		log_text = grown;
		log_capacity = capacity;
	}
	memcpy(log_text + log_length, text, length + 1);
	log_length += length;
	pthread_mutex_unlock(&log_mutex);

	const char *echo = getenv("KSTANDIN_PRINTK");
	if (echo && echo[0] == '1')
		fputs(text, stderr);
	return (int)length;
}

const char *kstandin_log(void)
{
	pthread_mutex_lock(&log_mutex);
	const char *text = log_text ? log_text : "";
	pthread_mutex_unlock(&log_mutex);
	return text;
}

void kstandin_clear_log(void)
{
	pthread_mutex_lock(&log_mutex);
	log_length = 0;
	if (log_text)
		log_text[0] = '\0';
	pthread_mutex_unlock(&log_mutex);
}

void kstandin_reset_log(void)
{
	kstandin_clear_log();
}
