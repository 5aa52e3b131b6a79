/*
 * Holds one constant set of interface texts per language and finds it by enum value or by code.
 * wordingFor is the one place that ties a Language to its texts; the code lookup and the
 * translation list both go through it. The initializers are positional, so each must follow the
 * member order of Wording: two swapped strings would still compile and show up only as wrong text.
 */
#include "tools/chat-sim/Wording.h"

namespace chatsim {

namespace {

// Placeholders let each language order its dates: the 5th of March fills "%m %d" as "March 5"
// here, and the German "%d. %m" as "5. März".
const Wording english{
    "en", "Voice message", "Your voice message", "Duration:", "Delivered",
    "hour", "hours", "minute", "minutes", "second", "seconds", ", ",
    "%m %d", "%d at %t", true, false,
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
     "December"},
    "Today", "Yesterday", "Chats", "Search", "Type a message", "Messages in chat with", "Photo", "Video",
};

const Wording german{
    "de", "Sprachnachricht", "Deine Sprachnachricht", "Dauer:", "Zugestellt",
    "Stunde", "Stunden", "Minute", "Minuten", "Sekunde", "Sekunden", ", ",
    "%d. %m", "%d um %t", false, true,
    {"Januar", "Februar", "M\u00E4rz", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober", "November",
     "Dezember"},
    "Heute", "Gestern", "Chats", "Suchen", "Nachricht schreiben", "Nachrichten im Chat mit", "Foto", "Video",
};

// The last join is a word here instead of a comma, as in "2 minutos y 5 segundos", and carries its
// own spaces on both sides.
const Wording spanish{
    "es", "Mensaje de voz", "Tu mensaje de voz", "Duraci\u00F3n:", "Entregado",
    "hora", "horas", "minuto", "minutos", "segundo", "segundos", " y ",
    "%d de %m", "%d a las %t", false, false,
    {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre", "noviembre",
     "diciembre"},
    "Hoy", "Ayer", "Chats", "Buscar", "Escribe un mensaje", "Mensajes del chat con", "Foto", "V\u00EDdeo",
};

// The duration label has a no-break space before its colon, so text that is compared with it must
// contain U+00A0, not a plain space.
const Wording french{
    "fr", "Message vocal", "Votre message vocal", "Dur\u00E9e\u00A0:", "Distribu\u00E9",
    "heure", "heures", "minute", "minutes", "seconde", "secondes", " et ",
    "%d %m", "%d \u00E0 %t", false, true,
    {"janvier", "f\u00E9vrier", "mars", "avril", "mai", "juin", "juillet", "ao\u00FBt", "septembre", "octobre",
     "novembre", "d\u00E9cembre"},
    "Aujourd\u2019hui", "Hier", "Discussions", "Rechercher", "Entrez un message", "Messages de la discussion avec", "Photo", "Vid\u00E9o",
};

const Wording portuguese{
    "pt", "Mensagem de voz", "Sua mensagem de voz", "Dura\u00E7\u00E3o:", "Entregue",
    "hora", "horas", "minuto", "minutos", "segundo", "segundos", " e ",
    "%d de %m", "%d \u00E0s %t", false, true,
    {"janeiro", "fevereiro", "mar\u00E7o", "abril", "maio", "junho", "julho", "agosto", "setembro", "outubro",
     "novembro", "dezembro"},
    "Hoje", "Ontem", "Conversas", "Pesquisar", "Digite uma mensagem", "Mensagens da conversa com", "Foto", "V\u00EDdeo",
};

const Wording italian{
    "it", "Messaggio vocale", "Il tuo messaggio vocale", "Durata:", "Consegnato",
    "ora", "ore", "minuto", "minuti", "secondo", "secondi", " e ",
    "%d %m", "%d alle %t", false, true,
    {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre", "ottobre",
     "novembre", "dicembre"},
    "Oggi", "Ieri", "Chat", "Cerca", "Scrivi un messaggio", "Messaggi della chat con", "Foto", "Video",
};

}  // namespace

const Wording& wordingFor(Language language) {
    switch (language) {
        case Language::de: return german;
        case Language::es: return spanish;
        case Language::fr: return french;
        case Language::pt: return portuguese;
        case Language::it: return italian;
        case Language::en: break;
    }
    // Reached for English and for a value without a case, so a newly added language would show
    // English texts until it gets one.
    return english;
}

const std::vector<Language>& allLanguages() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // languageForCode searches only this list; a language left out of it can't be found by its
    // code.
    static const std::vector<Language> languages = {Language::en, Language::de, Language::es,
                                                    Language::fr, Language::pt, Language::it};
    return languages;
}

std::optional<Language> languageForCode(std::string_view code) {
    for (const auto language : allLanguages()) {
        // Compares the whole code, case included: "de" matches, while "DE" and "de-AT" end in
        // nullopt.
        if (code == wordingFor(language).code) return language;
    }
    return std::nullopt;
}

std::vector<std::string> translationPieces(Language language) {
    const auto& w = wordingFor(language);
    // The position is the key between languages, so the order must be the same for all: index 3 is
    // "Voice message" in English and "Sprachnachricht" in German.
    return {w.chats, w.search, w.photo, w.voiceMessage, w.video, w.today, w.yesterday, w.delivered, w.typeAMessage};
}

}  // namespace chatsim
