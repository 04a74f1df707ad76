# The simulated box's parameter partitions /dev/mtd2 (main) and /dev/mtd3 (backup), both erased
export VELA_ROOT=$PWD/box
hwsim --state hw init
paramtool() { hwsim --state hw -- paramtool "$@"; }
paramtool -i -w serial -v VO1-000123456 -update-default   # the first write: -i, erased area
paramtool -r serial                          # print one parameter
paramtool -w mac -v 00:1a:2b:3c:4d:5e        # change one and write the main area
paramtool -w ip -v 10.0.0.7 -update-default  # ... and then the backup area too
echo 'server = 10.0.0.1' > boot.cfg
paramtool -w file -v boot.cfg                # store a file (at most 64512 bytes, name 20)
mkdir -p out && paramtool -r file -v out/boot.cfg   # write it out (the name must match)
cat out/boot.cfg
paramtool -i -r mac                          # use the main area without checking its CRC
