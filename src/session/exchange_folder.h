#pragma once
// The exchange folder: where the remote desktop leaves exported documents and screenshots for this
// client to pick up. It must lie inside what the remote desktop's drive redirection offers (the
// user's home folder), so the desktop host can place files there, and it must be private: a folder
// another local user could create or link in advance would let that user read the documents.
#include <QString>

namespace qm {

// The folder's path, ending with "/" and in "Quillmere/": "$XDG_CACHE_HOME/Quillmere/" when that
// cache folder lies inside the home folder, else "$HOME/.cache/Quillmere/". The cache folder is the
// nearest thing to a per-user temporary folder that the home drive redirection also reaches.
QString ExchangeFolderPath();

// Makes the folder with its missing parents (each created 0700) and checks it: a real folder, not
// a symbolic link, owned by this user, in a parent of this user's (or the system's) that no other
// user can write to; a folder of ours with looser rights is narrowed to 0700. On failure returns
// false and sets *error to a message for the user; nothing is created or changed through a refused
// path.
bool EnsureExchangeFolder(const QString& path, QString* error);

}  // namespace qm
