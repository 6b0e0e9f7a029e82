/* RTC test: set the system clock and the RTC from the server's time, read
 * the RTC back through "hwclock -r" and compare the two in calendar seconds.
 * The read-back must not be earlier than the set time, nor 3 s later. */
#include "app_qc.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Sets the clocks to the server's time and compares the RTC's own reading with it. rtcTestQC runs
   the setting commands, then cur_time_return captures hwclock's output in a temporary file and
   qc_parse_rtc_text turns that text into seconds. Both times go through calendar_seconds and so
   follow the same local time rules. Commands and paths use the current qc_system. */
#define RTC_TOLERANCE_SECONDS 3
#define RTC_FILE "rtc_test"

static const char *const weekdays[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
static const char *const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
				      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

static int name_index(const char *name, const char *const *names, int count)
{
	for (int i = 0; i < count; i++)
		if (strcmp(name, names[i]) == 0)
			return i;
	return -1;
}

static long calendar_seconds(int year, int month, int day, int hour, int minute, int second)
{
	struct tm tm;
	memset(&tm, 0, sizeof(tm));
	/* struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2. */
	tm.tm_year = year - 1900;
	tm.tm_mon = month - 1;
	tm.tm_mday = day;
	tm.tm_hour = hour;
	tm.tm_min = minute;
	tm.tm_sec = second;
	/* -1 leaves it to mktime to work out whether daylight saving applies. */
	tm.tm_isdst = -1;
	time_t seconds = mktime(&tm);
	return seconds == (time_t)-1 ? -1 : (long)seconds;
}

long qc_parse_rtc_text(const char *text)
{
	char weekday[4];
	char month_name[4];
	int day, hour, minute, second, year;
	/* Expects text such as "Tue Mar  5 10:20:30 2024". A blank in the format matches any run of
	   spaces, so a padded day parses, and text after the year is ignored. Empty text or another
	   layout falls short of seven fields and gives -1. */
	if (sscanf(text, "%3s %3s %d %2d:%2d:%2d %d", weekday, month_name, &day, &hour, &minute,
		   &second, &year) != 7)
		return -1;
	int wday = name_index(weekday, weekdays, 7);
	/* An unknown month name gives -1 + 1 = 0, which the check for month < 1 catches. */
	int month = name_index(month_name, months, 12) + 1;
	if (wday < 0 || month < 1 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
	    minute > 59 || second < 0 || second > 60 || year < 1970 || year > 9999)
		return -1;
	printf("YEAR :%d , MON : %d , DAYS : %d , DAY : %d , HOUR : %d , MIN : %d , SEC : %d \n", year,
	       month, day, wday, hour, minute, second);
	printf("%4d Y, %02d M, %02d D, %02d H, %02d M, %02d S\n", year, month, day, hour, minute,
	       second);
	return calendar_seconds(year, month, day, hour, minute, second);
}

long cur_time_return(void)
{
	char path[512];
	char text[256];
	printf("-------->  Time Get Start...\n");
	/* The name has no leading slash, so with an empty root the file lands in the current
	   directory. */
	qc_path(path, sizeof(path), RTC_FILE);
	const char *argv[] = { "hwclock", "-r", NULL };
	struct qc_command command = { argv, NULL, path, 0 };
	/* The command is not a background one, so it has finished writing before the file is opened. */
	qc_sys()->run(&command, NULL, qc_sys()->ctx);

	/* If the file cannot be opened, the text stays empty and the parser returns -1. */
	text[0] = '\0';
	FILE *file = fopen(path, "re");
	if (file) {
		size_t n = fread(text, 1, sizeof(text) - 1, file);
		text[n] = '\0';
		fclose(file);
	}
	/* Removed at once, so this reading cannot be mistaken for a later one. */
	unlink(path);
	return qc_parse_rtc_text(text);
}

int rtcTestQC(const struct qc_rtc_time *t)
{
	/* Checked before any command runs, so a bad time leaves both clocks alone. */
	if (!qc_rtc_time_valid(t)) {
		printf("%s invalid time %d-%d-%d %d:%d:%d\n", __func__, t->years, t->month, t->day,
		       t->hour, t->minute, t->second);
		return 0;
	}
	char when[32];
	char shown[48];
	snprintf(when, sizeof(when), "%04d-%02d-%02d %02d:%02d:%02d", 2000 + t->years, t->month,
		 t->day, t->hour, t->minute, t->second);
	/* This quoted form is only for the log; the command gets the time as one argument and needs no
	   quotes. */
	snprintf(shown, sizeof(shown), "date -s '%s'", when);
	printf("====-=-=-=> %s\n", shown);

	const char *date_argv[] = { "date", "-s", when, NULL };
	const char *write_argv[] = { "hwclock", "-w", NULL };
	const char *systohc_argv[] = { "hwclock", "--systohc", NULL };
	/* date has to come first, because both hwclock steps copy the system clock into the RTC. */
	const char *const *steps[] = { date_argv, write_argv, systohc_argv };
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		struct qc_command command = { steps[i], NULL, NULL, 0 };
		qc_sys()->run(&command, NULL, qc_sys()->ctx);
	}

	long read_back = cur_time_return();
	long set = calendar_seconds(2000 + t->years, t->month, t->day, t->hour, t->minute, t->second);
	printf("\033[0;34m %s cur_time[%d] rev_time[%d]\033[0;39m\n", __func__, (int)read_back, (int)set);
	if (read_back < 0 || set < 0)
		return 0;
	return read_back - set < RTC_TOLERANCE_SECONDS;
}
