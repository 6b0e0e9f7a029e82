/* libboardio: thin wrappers over the board's device nodes (alarm input and
 * output, LEDs, buzzer, key, the extension driver), the serial ports
 * /dev/ttyAMA0-3 and the watchdog. Operations return 1 for success and 0 for
 * failure; the open operations return the descriptor (negative on failure).
 * Descriptors stay the library's; the tables are process-wide and unlocked:
 * use the library from one thread or serialise open and close. Every
 * operation logs to standard output. */
#ifndef YQ_BOARDIO_H
#define YQ_BOARDIO_H

#ifdef __cplusplus
extern "C" {
#endif

#define YQ_BOARDIO_API __attribute__((visibility("default")))

/* Opens the five board nodes and the extension node; nodes already open are
 * kept. Always 1. */
YQ_BOARDIO_API int yq_dev_open(void);
/* Closes every open board node and serial port. */
YQ_BOARDIO_API void yq_dev_close(void);

YQ_BOARDIO_API int yq_dev_alarm_in_get_data(unsigned int *out);
YQ_BOARDIO_API int yq_dev_alarm_in_set_mode(int mode);
YQ_BOARDIO_API int yq_dev_alarm_out_set_mode(int mode);
YQ_BOARDIO_API int yq_dev_alarm_out_trigger(int ch, int period);
YQ_BOARDIO_API int yq_dev_alarm_out_trigger_ch(int ch);
YQ_BOARDIO_API int yq_dev_alarm_out_release(int ch);
/* Returns after the blink (on_ms, then off_ms). */
YQ_BOARDIO_API void yq_dev_led_blink(int led, int on_ms, int off_ms);
YQ_BOARDIO_API int yq_dev_led_on(int led);
YQ_BOARDIO_API int yq_dev_led_off(int led);
YQ_BOARDIO_API int yq_dev_led_mask(int mask);
YQ_BOARDIO_API int yq_dev_buzzer_on(void);
YQ_BOARDIO_API int yq_dev_buzzer_off(void);
/* *out = 1 while the key is pressed. */
YQ_BOARDIO_API int yq_dev_key_get_result(unsigned int *out);
/* 1 switches the RS-485 line driver to transmit, 0 back to receive. */
YQ_BOARDIO_API int yq_dev_drv_ext_set_rs485_rtsn(int value);

/* Serial ports 0 to 3. */
YQ_BOARDIO_API int yq_dev_uart_open(int port);
YQ_BOARDIO_API int yq_dev_uart_close(int port);
/* Raw mode: baud 1200..230400, databits 5..8, parity 0 none/1 odd/2 even,
 * stopbits 1 or 2; values out of range fall back to 9600 8N1 per field. */
YQ_BOARDIO_API int yq_drv_uart_act_init(int port, int baud, int databits, int parity, int stopbits);
/* One write or read; returns its result. */
YQ_BOARDIO_API int yq_drv_uart_act_wrtie(unsigned int port, const void *data, unsigned int size);
YQ_BOARDIO_API int yq_drv_uart_act_read(unsigned int port, void *buf, unsigned int size);

/* Watchdog: init, open, then set the timeout, enable and keep alive. */
YQ_BOARDIO_API int yq_dev_init_watchdog(void);
YQ_BOARDIO_API int yq_dev_open_watchdog(void);
YQ_BOARDIO_API void yq_dev_close_watchdog(void);
YQ_BOARDIO_API int yq_dev_wtg_enable(void);
YQ_BOARDIO_API int yq_dev_wtg_set_timeout(int seconds);
YQ_BOARDIO_API int yq_dev_wtg_alive(void);
/* Sets a 1 s timeout: the board resets once the caller stops keeping it alive. */
YQ_BOARDIO_API int yq_dev_system_reset(void);

#ifdef __cplusplus
}
#endif

#endif
