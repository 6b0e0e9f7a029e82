/* Board GPIO and board-information functions behind the drivers: output
 * writes are recorded with the tick they happened on, input levels are
 * injected by tests (1 when never set), and the board model is a setting. */
#include "kstandin_internal.h"

#include <board_kernel.h>

/* Keeps a level or direction per pin in tables where -1 means not set yet, all guarded by
   gpio_mutex. Driver calls (api_gpio_*, zuv_*) and test calls (kgpio_*, kboard_*) meet in this
   state: a test injects inputs and the board model, a driver writes outputs, and the test reads
   back the levels and the write log. */
#define GPIO_GROUPS 32
#define GPIO_BITS 32
#define MAX_WRITES 65536

static pthread_mutex_t gpio_mutex = PTHREAD_MUTEX_INITIALIZER;
static signed char input_level[GPIO_GROUPS][GPIO_BITS];
static signed char output_level[GPIO_GROUPS][GPIO_BITS];
static signed char direction[GPIO_GROUPS][GPIO_BITS];
static struct kgpio_write writes[MAX_WRITES];
static size_t write_count;
static int board_model;
static int active_ch_calls;
static void (*output_hook)(unsigned int, unsigned int, int, void *);
static void *output_hook_ctx;

/* The arguments are unsigned, so a negative pin number turns into a large one and fails here too. */
static int pin_valid(unsigned int group, unsigned int bit)
{
	return group < GPIO_GROUPS && bit < GPIO_BITS;
}

int api_gpio_output_enable(unsigned int group, unsigned int dir, unsigned int bit)
{
	if (!pin_valid(group, bit))
		return -EINVAL;
	pthread_mutex_lock(&gpio_mutex);
	direction[group][bit] = (signed char)(dir ? 1 : 0);
	pthread_mutex_unlock(&gpio_mutex);
	return 0;
}

int api_gpio_output_ctrl(unsigned int group, unsigned int level, unsigned int bit)
{
	if (!pin_valid(group, bit))
		return -EINVAL;
	/* Only the lowest bit counts, unlike the direction above, where any non-zero value means 1:
	   level 2 is written as 0, level 3 as 1. */
	int value = (int)(level & 1);
	pthread_mutex_lock(&gpio_mutex);
	output_level[group][bit] = (signed char)value;
	/* The log stops at 65536 entries; output_level and the hook still follow later writes. */
	if (write_count < MAX_WRITES)
		writes[write_count++] = (struct kgpio_write){ kstandin_jiffies_now(), group, bit, value };
	void (*hook)(unsigned int, unsigned int, int, void *) = output_hook;
	void *ctx = output_hook_ctx;
	pthread_mutex_unlock(&gpio_mutex);
	/* Called after the unlock with copies taken under the lock, so the hook can itself use the
	   GPIO functions; with the mutex held it would deadlock. */
	if (hook)
		hook(group, bit, value, ctx);
	return 0;
}

int api_gpio_input_ctrl(unsigned int group, unsigned int bit)
{
	/* An invalid pin reads 1, the same as a pin no test has set. */
	if (!pin_valid(group, bit))
		return 1;
	pthread_mutex_lock(&gpio_mutex);
	int level = input_level[group][bit] < 0 ? 1 : input_level[group][bit];
	pthread_mutex_unlock(&gpio_mutex);
	return level;
}

int zuv_check_model(void)
{
	pthread_mutex_lock(&gpio_mutex);
	int model = board_model;
	pthread_mutex_unlock(&gpio_mutex);
	return model;
}

int zuv_check_active_ch(int model)
{
	pthread_mutex_lock(&gpio_mutex);
	/* Calls with an unknown model count too, although they get 0 channels. */
	active_ch_calls++;
	pthread_mutex_unlock(&gpio_mutex);
	return BOARD_MODEL_KNOWN(model) ? 4 : 0;
}

void kgpio_set_input(unsigned int group, unsigned int bit, int level)
{
	if (!pin_valid(group, bit))
		return;
	pthread_mutex_lock(&gpio_mutex);
	input_level[group][bit] = (signed char)(level ? 1 : 0);
	pthread_mutex_unlock(&gpio_mutex);
}

int kgpio_output_level(unsigned int group, unsigned int bit)
{
	if (!pin_valid(group, bit))
		return -1;
	pthread_mutex_lock(&gpio_mutex);
	int level = output_level[group][bit];
	pthread_mutex_unlock(&gpio_mutex);
	return level;
}

int kgpio_direction(unsigned int group, unsigned int bit)
{
	if (!pin_valid(group, bit))
		return -1;
	pthread_mutex_lock(&gpio_mutex);
	int dir = direction[group][bit];
	pthread_mutex_unlock(&gpio_mutex);
	return dir;
}

size_t kgpio_writes(struct kgpio_write *out, size_t max)
{
	pthread_mutex_lock(&gpio_mutex);
	size_t n = write_count < max ? write_count : max;
	if (out && n)
		memcpy(out, writes, n * sizeof(*out));
	size_t total = write_count;
	pthread_mutex_unlock(&gpio_mutex);
	/* A NULL out asks for the number of logged writes; otherwise the result is the number copied,
	   at most max. */
	return out ? n : total;
}

void kgpio_clear_writes(void)
{
	pthread_mutex_lock(&gpio_mutex);
	/* Only the log is emptied; kgpio_output_level still reports the last level written. */
	write_count = 0;
	pthread_mutex_unlock(&gpio_mutex);
}

void kgpio_set_output_hook(void (*hook)(unsigned int, unsigned int, int, void *), void *ctx)
{
	pthread_mutex_lock(&gpio_mutex);
	output_hook = hook;
	output_hook_ctx = ctx;
	pthread_mutex_unlock(&gpio_mutex);
}

void kboard_set_model(int model)
{
	pthread_mutex_lock(&gpio_mutex);
	board_model = model;
	pthread_mutex_unlock(&gpio_mutex);
}

int kboard_active_ch_calls(void)
{
	pthread_mutex_lock(&gpio_mutex);
	int calls = active_ch_calls;
	pthread_mutex_unlock(&gpio_mutex);
	return calls;
}

void kstandin_reset_gpio(void)
{
	pthread_mutex_lock(&gpio_mutex);
	/* Filling with -1 by memset works because each element is one byte wide. */
	memset(input_level, -1, sizeof(input_level));
	memset(output_level, -1, sizeof(output_level));
	memset(direction, -1, sizeof(direction));
	write_count = 0;
	board_model = 0;
	active_ch_calls = 0;
	output_hook = NULL;
	output_hook_ctx = NULL;
	pthread_mutex_unlock(&gpio_mutex);
}

/* Runs before main. Without it the zeroed tables would read as level 0 and direction 0 instead of
   never set until the first reset. */
__attribute__((constructor)) static void gpio_defaults(void)
{
	kstandin_reset_gpio();
}
