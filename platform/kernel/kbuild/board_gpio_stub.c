/* Board GPIO module as the kbuild check sees it: exports the GPIO and
 * board-information functions so modpost resolves the drivers' calls. It is
 * built only for that check and never loaded. */
#include <linux/module.h>

#include <board_kernel.h>

int api_gpio_output_enable(unsigned int group, unsigned int direction, unsigned int bit)
{
	return 0;
}
EXPORT_SYMBOL(api_gpio_output_enable);

int api_gpio_output_ctrl(unsigned int group, unsigned int level, unsigned int bit)
{
	return 0;
}
EXPORT_SYMBOL(api_gpio_output_ctrl);

int api_gpio_input_ctrl(unsigned int group, unsigned int bit)
{
	return 1;
}
EXPORT_SYMBOL(api_gpio_input_ctrl);

int zuv_check_model(void)
{
	return 0;
}
EXPORT_SYMBOL(zuv_check_model);

int zuv_check_active_ch(int model)
{
	return 0;
}
EXPORT_SYMBOL(zuv_check_active_ch);

MODULE_LICENSE("GPL");
