#!/usr/bin/python3
"""Scripted admin tool, run inside the PC's network namespace: broadcasts one
datagram to UDP port 32678 on an interface and prints the hex of the first
datagram that arrives on port 32679 within the wait (empty line for none).

usage: admin_tool.py IFACE PACKET_HEX [WAIT_SECONDS]
"""
import select
import socket
import sys


def main():
    iface, packet = sys.argv[1], bytes.fromhex(sys.argv[2])
    wait = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    rx.bind(("0.0.0.0", 32679))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    tx.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    tx.sendto(packet, ("255.255.255.255", 32678))
    ready, _, _ = select.select([rx], [], [], wait)
    print(rx.recv(2048).hex() if ready else "")


if __name__ == "__main__":
    main()
