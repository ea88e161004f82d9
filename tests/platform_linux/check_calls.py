"""The Linux platform's files call one way: each object may use only what the files of a lower
floor define. The floors, from the ground up: the event layer that every room stands on, the
leaves, the rooms (the console and its files, the keyboard, the UART and its lines, the command
key), and machine.cpp alone on top, which starts, idles and ends them. An object that is not on a
floor (a new file) fails the check until it is given one.

usage: check_calls.py OBJECT...   (the objects of kivo_platform_linux and its telnet and
                                   printable libraries, as the build made them)"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import call_floors  # noqa: E402  (the one check, shared by every room that states its floors)

FLOORS = [
    ["events"],                    # call_due, wake_main, raise_event, the start and the end
    ["printable", "telnet_com_port"],  # libraries of their own
    ["telnet"],
    ["line_tty", "keys", "names", "profile", "serial_ports"],
    ["session_log"],
    ["console"],                   # the held console, note(), the platform's messages
    ["dos", "clock"],              # the DOS handles and files; the BIOS tick count
    ["keyboard"],
    ["uart_irq"],                  # the machine's record, the 8259, the vectors' handlers
    ["uart_tx", "uart_rx"],        # the transmitter and modem lines; the receiver
    ["uart_line", "uart_close"],   # the line behind a port: opened and attached; its end
    ["uart_port"],                 # the registers and vectors as the core uses them
    ["uart_control", "uart_core"],  # the command key's handles on a line; the lines' lives
    ["command_key"],
    ["machine"],
]


if __name__ == "__main__":
    sys.exit(call_floors.main(FLOORS, "the Linux platform", "tests/platform_linux/check_calls.py", sys.argv[1:]))
