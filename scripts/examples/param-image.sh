mkdir -p box/dev && head -c 65536 /dev/zero | tr '\000' '\377' > box/dev/mtd2
cp box/dev/mtd2 box/dev/mtd3
VELA_ROOT=$PWD/box paramtool -i -w serial -v VO1-000123456 -update-default
VELA_ROOT=$PWD/box paramtool -r serial
