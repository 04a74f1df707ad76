# The PNX8510 on the simulated box's I2C bus /dev/i2c-0 (its banks are files in hw/pnx8510/)
export VELA_ROOT=$PWD/box
hwsim --state hw init
hwsim --state hw -- pnxctl -s pal -o composite -v 16x9     # set up a path (-p 1|2, -c 1|0)
hwsim --state hw -- pnxctl -r v1 0x28                      # read one register
hwsim --state hw -- pnxctl -w v1 0x28 0x25                 # write one
hwsim --state hw -- pnxctl -r v1 0x28
hwsim --state hw -- pnxctl -e 0 -p 2                       # mute the secondary path's DACs
hwsim --state hw -- pnxctl -b 1                            # blank the primary path's DACs
echo | hwsim --state hw -- pnxctl -s ntsc -v cc > /dev/null  # caption test until RETURN
hwsim --state hw -- pnxctl -g 3 1                          # encoder GPIO 3 active
