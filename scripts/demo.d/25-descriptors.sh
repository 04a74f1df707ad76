# demo: download descriptors: a configuration encrypted as the head-end does, decrypted and read
set -e
key=00112233445566778899AABBCCDDEEFF
cat > config.plain <<'XML'
<?xml version="1.0" encoding="ISO-8859-1"?>
<configurations>
  <version><type>VelaOne</type><revision>2.4.1</revision>
    <sw-key type="AES">0F1E2D3C4B5A69788796A5B4C3D2E1F0</sw-key></version>
  <configuration>
    <parameter><name>HOMEPAGE</name><value>http://portal.example/</value></parameter>
    <parameter><name>TIMEZONE</name><value>CET</value></parameter>
  </configuration>
  <filelist count="3">
    <file type="module"><name>apps/browser</name><size>1843200</size>
      <md5>5d41402abc4b2a76b9719d911017c592</md5><moddate>2004-06-01</moddate></file>
    <file type="kernel"><name>vmlinux</name><size>912384</size>
      <md5>7d793037a0760186574b0282f2f435e7</md5><moddate>2004-05-20</moddate></file>
    <file type="module"><name>apps/epg</name><size>204800</size>
      <md5>e4d909c290d0fb1ca068ffaddf22cbd0</md5><moddate>2004-06-02</moddate></file>
  </filelist>
</configurations>
XML
"$VELA_BIN/cts_encrypt" $key config.plain config.enc
echo "config.enc: $(wc -c < config.enc) bytes for $(wc -c < config.plain) plain bytes"
"$VELA_BIN/cbcdecode" -a $key config.enc config.xml
cmp config.plain config.xml && echo "cbcdecode: config.xml is the head-end's plain text"
echo "--- vbc_xml --revision";  "$VELA_BIN/vbc_xml" --revision config.xml
echo "--- vbc_xml --config";    "$VELA_BIN/vbc_xml" --config config.xml
echo "--- vbc_xml --filelist";  "$VELA_BIN/vbc_xml" --filelist config.xml
"$VELA_BIN/vbc_xml" --addonlist config.xml > addons.add
echo "--- refit-xmlparser -a files on the add-on list of vbc_xml"
"$VELA_BIN/refit-xmlparser" -a files -i addons.add
