/* Reader of the box's XML download descriptor ("config.xml"): configuration parameters, the
 * revision, the software key and the list of files to fetch. The reader is not re-entrant. */
#ifndef VELA_VBC_XML_H
#define VELA_VBC_XML_H

#ifdef __cplusplus
extern "C" {
#endif

/* One file of the list. Every field is a heap string, or null when the descriptor did not give
 * it; the entry after the last file has a null name. */
typedef struct vbc_xml_file {
  char *name;
  char *md5;
  char *size;
  char *type;
  char *moddate;
} vbc_xml_file;

/* Length of the buffers that vbc_xml_get_revision and vbc_xml_get_sw_key fill: a text of
 * VBC_XML_TEXT_MAX characters or more is not copied. */
#define VBC_XML_TEXT_MAX 64

/* Writes name="value" lines of every configuration parameter to standard output; 0 or -1. */
int vbc_xml_print_vela_conf(const char *path);
/* The file list, owned by the caller (vbc_xml_free_filelist), or null on any failure. */
vbc_xml_file *vbc_xml_get_filelist(const char *path);
/* Frees the list and sets *list to null; a null list is ignored. */
void vbc_xml_free_filelist(vbc_xml_file **list);
/* Writes the text of each revision and a line feed to standard output; 0 or -1. */
int vbc_xml_print_revision(const char *path);
/* Copies the revision (the software key) into dest, of at least VBC_XML_TEXT_MAX bytes, when it
 * is shorter than VBC_XML_TEXT_MAX characters; a longer text leaves dest as it was. 0 or -1. */
int vbc_xml_get_revision(const char *path, char *dest);
int vbc_xml_get_sw_key(const char *path, char *dest);

/* Destinations of the copies during vbc_xml_get_revision and vbc_xml_get_sw_key. */
extern char *ptrRevisionStr;
extern char *ptrSwKey;

#ifdef __cplusplus
}
#endif

#endif
