# The uvc scenario with the camera streaming on an isochronous endpoint, as most capture
# cards do (alternate setting 1, 3 x 1024 bytes a microframe, a packet each microframe):
# uvcvideo's transfers of 32 packets, most of them bare headers, through the whole client.
UVC_SCENARIO=uvciso
. /e2e/scenario-uvc.sh
